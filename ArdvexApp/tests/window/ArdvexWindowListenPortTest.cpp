// The listen port as a user meets it in the window the program builds: the
// program starts on a port another program holds, says so in its alert
// ("choose another port"), and the port the user then types on the General
// page is where it listens, without a relaunch.
// Pictures land in ui-images/ (window-port-*.png).

#include <cerrno>

#include "ArdvexApp/tests/window/WindowProgram.h"

namespace ardvex::ui {
namespace {

using namespace testing;

// Another program's UDP socket on a port of every address.
class HeldPort {
 public:
  HeldPort() {
    fd_ = ::socket(AF_INET6, SOCK_DGRAM, 0);
    sockaddr_in6 address{};
    address.sin6_family = AF_INET6;
    address.sin6_addr = in6addr_any;
    ::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address);
    socklen_t length = sizeof address;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length);
    port_ = ntohs(address.sin6_port);
  }
  HeldPort(const HeldPort&) = delete;
  HeldPort& operator=(const HeldPort&) = delete;
  ~HeldPort() { ::close(fd_); }
  uint16_t port() const { return port_; }

 private:
  int fd_ = -1;
  uint16_t port_ = 0;
};

// Whether some socket of this machine holds the UDP port.
bool portTaken(uint16_t port) {
  const int fd = ::socket(AF_INET6, SOCK_DGRAM, 0);
  sockaddr_in6 address{};
  address.sin6_family = AF_INET6;
  address.sin6_addr = in6addr_any;
  address.sin6_port = htons(port);
  const bool taken = ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 && errno == EADDRINUSE;
  ::close(fd);
  return taken;
}

TEST_F(ArdvexWindowTest, AnotherPortTypedAfterThePortInUseAlertIsWhereTheProgramListens) {
  Computer computer;
  computer.enter();
  HeldPort held;
  ASSERT_NE(held.port(), 0) << "no socket could hold a port";
  writeListenPort(computer, held.port());

  std::string alert;
  whenModalShows([&alert](QWidget& dialog) {
    alert = alertText(dialog);
    pressDialogButton(dialog, QStringLiteral("OK"));
  });
  Program program;
  program.launch();
  if (HasFatalFailure()) return;
  ASSERT_TRUE(QTest::qWaitFor([&alert] { return !alert.empty(); }, 10000)) << "no alert for the port in use";
  EXPECT_NE(alert.find("UDP port " + std::to_string(held.port()) + " is already in use"), std::string::npos) << alert;

  // The General page's UDP Port field, pressed and typed as a user does.
  QLineEdit* field = nullptr;
  for (QLineEdit* candidate : program.window().findChildren<QLineEdit*>())
    if (candidate->isVisible() && candidate->text() == QString::number(held.port())) field = candidate;
  ASSERT_NE(field, nullptr) << "no field showing the port in use";
  const uint16_t chosen = freeUdpPort();
  click(*field);
  settle();
  key(Qt::Key_A, Qt::ControlModifier);
  type(QString::number(chosen));
  key(Qt::Key_Return);
  settle();
  saveStep(program.window(), "window-port-01-typed");

  EXPECT_TRUE(QTest::qWaitFor([chosen] { return portTaken(chosen); }, 5000)) << "nothing listens on the typed port";
  EXPECT_EQ(program.state().transport().boundPort(), chosen);
  EXPECT_NE(program.state().connectionState(), ConnectionState::error);

  program.shell->terminateWithoutAsking();
  settle();
}

// The UDP Port field, by the port it shows.
QLineEdit* portField(Program& program, uint16_t port) {
  for (QLineEdit* candidate : program.window().findChildren<QLineEdit*>())
    if (candidate->isVisible() && candidate->text() == QString::number(port)) return candidate;
  return nullptr;
}

// An alert takes the keys while it is up; once it is answered from the
// keyboard they go back to the control that had them, so that a user who
// typed a port another program holds types the next one straight away, and
// one who pressed "-" by its key and thought better of it is still on it.
TEST_F(ArdvexWindowTest, AfterAnAlertIsAnsweredTheKeysGoBackWhereTheyWere) {
  Computer computer;
  computer.enter();
  const uint16_t first = freeUdpPort();
  writeListenPort(computer, first);
  HeldPort held;
  ASSERT_NE(held.port(), 0) << "no socket could hold a port";
  Program program;
  program.launch();
  if (HasFatalFailure()) return;
  ASSERT_TRUE(QTest::qWaitFor([&] { return program.state().transport().boundPort() == first; }, 10000));

  // The General page's port field: the held port typed and entered, the
  // alert answered with Return.
  program.showPage(QStringLiteral("General"));
  QLineEdit* field = portField(program, first);
  ASSERT_NE(field, nullptr);
  click(*field);
  settle();
  ASSERT_EQ(QApplication::focusWidget(), field);
  std::string alert;
  whenModalShows([&alert](QWidget& dialog) {
    alert = alertText(dialog);
    QTest::keyClick(&dialog, Qt::Key_Return);
  });
  key(Qt::Key_A, Qt::ControlModifier);
  type(QString::number(held.port()));
  key(Qt::Key_Return);
  ASSERT_TRUE(QTest::qWaitFor([&alert] { return !alert.empty(); }, 10000)) << "no alert for the port in use";
  EXPECT_NE(alert.find("already in use"), std::string::npos) << alert;
  settle();
  EXPECT_EQ(QApplication::focusWidget(), field) << (QApplication::focusWidget()
                                                        ? QApplication::focusWidget()->metaObject()->className()
                                                        : "no focus");
  const uint16_t second = freeUdpPort();
  key(Qt::Key_A, Qt::ControlModifier);
  type(QString::number(second));
  key(Qt::Key_Return);
  EXPECT_TRUE(QTest::qWaitFor([&] { return program.state().transport().boundPort() == second; }, 10000))
      << "the keys after the alert did not reach the port field";
  saveStep(program.window(), "window-port-02-after-alert");

  // The Connections page's "-", reached by its key and pressed with Space;
  // "Remove Connection?" answered with Escape.
  program.showPage(QStringLiteral("Connections"));
  ASSERT_FALSE(program.state().connections().empty());
  program.state().setSelectedConnectionID(program.state().connections().front().id);
  settle();
  QAbstractButton* remove = buttonNamed(program.window(), QStringLiteral("Remove Connection"));
  ASSERT_NE(remove, nullptr);
  remove->setFocus(Qt::TabFocusReason);
  settle();
  ASSERT_EQ(QApplication::focusWidget(), remove);
  alert.clear();
  whenModalShows([&alert](QWidget& dialog) {
    alert = alertText(dialog);
    QTest::keyClick(&dialog, Qt::Key_Escape);
  });
  key(Qt::Key_Space);
  ASSERT_TRUE(QTest::qWaitFor([&alert] { return !alert.empty(); }, 10000)) << "no question before removing";
  settle();
  EXPECT_EQ(program.state().connections().size(), 1u);
  EXPECT_EQ(QApplication::focusWidget(), remove) << (QApplication::focusWidget()
                                                         ? QApplication::focusWidget()->metaObject()->className()
                                                         : "no focus");
  program.shell->terminateWithoutAsking();
  settle();
}

}  // namespace
}  // namespace ardvex::ui
