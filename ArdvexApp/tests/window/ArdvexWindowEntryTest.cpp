// Values typed into the window that could never work, refused where they
// are typed: a connection's port that is no port, an address no network
// could name, a name with a line or paragraph separator, a tab or a
// bidirectional control in the Connections table, a local name with a line
// feed on the General page. Each shows its alert, and the field keeps the
// value it had. A name stored with a line feed before reaches the session
// log escaped.
// Pictures land in ui-images/ (window-entry-*.png).

#include <QClipboard>
#include <QGuiApplication>

#include <cstdio>
#include <string>

#include "ArdvexApp/tests/window/WindowProgram.h"
#include "ArdvexCore/policies/FileLogger.h"

namespace ardvex::ui {
namespace {

using C = ConnectionColumn;
using namespace testing;

constexpr const char* kNameRefused =
    "Ardvex Name / Invalid Ardvex Name: a name is one line, without line breaks, tabs or control characters.";

std::string twoDigits(int step) {
  char text[16];
  std::snprintf(text, sizeof text, "%02d", step);
  return text;
}

// Runs `typing`, which ends an edit, answering the alert it must raise.
std::string alertRaisedBy(Program& program, const std::function<void()>& typing) {
  std::string alert;
  QPointer<QTimer> watch = whenModalShows([&alert](QWidget& dialog) {
    alert = alertText(dialog);
    pressDialogButton(dialog, QStringLiteral("OK"));
  });
  typing();
  settle();
  delete watch.data();
  // The desktop hands the keys back to the window when its dialog goes.
  program.window().activateWindow();
  EXPECT_TRUE(QTest::qWaitForWindowActive(&program.window()));
  return alert;
}

// What the program has saved, as it reads it back.
std::string savedSettings(Program& program, const Computer& computer) {
  EXPECT_FALSE(program.state().platform().settings->flush());
  return computer.read(computer.settingsFolder() / "settings.json");
}

TEST_F(ArdvexWindowTest, ARowsValuesThatCouldNeverWorkAreRefusedWhereTheyAreTyped) {
  Computer computer;
  computer.enter();
  writeListenPort(computer, freeUdpPort());
  Program program;
  program.launch();
  if (HasFatalFailure()) return;
  program.showPage(QStringLiteral("Connections"));
  QAbstractButton* add = buttonNamed(program.window(), QStringLiteral("Add Connection"));
  ASSERT_NE(add, nullptr);
  click(*add);
  settle();
  const int row = int(program.state().connections().size()) - 1;
  const auto stored = [&] { return program.state().connections().at(size_t(row)); };
  for (const auto& [column, text] : {std::pair{C::name, QStringLiteral("Studio B")},
                                     std::pair{C::host, QStringLiteral("192.0.2.7")},
                                     std::pair{C::port, QStringLiteral("40000")}}) {
    program.typeIntoCell(row, column, text);
    key(Qt::Key_Return);
    settle();
  }
  ASSERT_EQ(stored().name, "Studio B");
  ASSERT_EQ(stored().host, "192.0.2.7");
  ASSERT_EQ(stored().port, "40000");
  saveStep(program.window(), "window-entry-01-typed");

  const QString longHost(300, QLatin1Char('h'));
  // A column's key in the stored row, and the row's value for it.
  const auto keyOf = [](C column) { return column == C::name ? "name" : column == C::host ? "host" : "port"; };
  const auto valueOf = [&](C column) {
    const auto row = stored();
    return column == C::name ? row.name : column == C::host ? row.host : row.port;
  };
  const struct {
    const char* name;
    C column;
    QString typed;
    Qt::Key ending;
    std::string alert;
    bool pasted = false;
  } cases[] = {
      {"a port above 65535", C::port, QStringLiteral("70000"), Qt::Key_Return, "UDP Port / Invalid UDP Port."},
      {"a negative port, left with Tab", C::port, QStringLiteral("-1"), Qt::Key_Tab, "UDP Port / Invalid UDP Port."},
      {"a 300-character address", C::host, longHost, Qt::Key_Return,
       "Ardvex IP / Invalid Ardvex IP: enter an IP address, or a host name of at most 253 characters."},
      {"an address with a blank", C::host, QStringLiteral("studio b.local"), Qt::Key_Tab,
       "Ardvex IP / Invalid Ardvex IP: enter an IP address, or a host name of at most 253 characters."},
      {"a name with a line separator", C::name, QStringLiteral("Studio") + QChar(0x2028) + QStringLiteral("B"),
       Qt::Key_Return, kNameRefused},
      {"a name with a paragraph separator", C::name, QStringLiteral("Studio") + QChar(0x2029) + QStringLiteral("B"),
       Qt::Key_Tab, kNameRefused},
      // Controls no key types: pasted.
      {"a name with a right-to-left override", C::name, QStringLiteral("Studio ") + QChar(0x202E) + QStringLiteral("B"),
       Qt::Key_Return, kNameRefused, true},
      {"a name with a tab", C::name, QStringLiteral("Studio\tB"), Qt::Key_Return, kNameRefused, true},
  };
  int step = 2;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const app::ArdvexConnection before = stored();
    const std::string alert = alertRaisedBy(program, [&] {
      program.typeIntoCell(row, c.column, QString());
      if (c.pasted) {
        QGuiApplication::clipboard()->setText(c.typed);
        key(Qt::Key_V, Qt::ControlModifier);
      } else {
        // Typed as a keyboard or an input method delivers each character.
        for (QChar character : c.typed) {
          QTest::sendKeyEvent(QTest::Click, keyTarget(), Qt::Key_unknown, QString(character), Qt::NoModifier);
        }
      }
      saveStep(program.window(), "window-entry-" + twoDigits(step++) + "-typed");
      key(c.ending);
    });
    EXPECT_EQ(alert, c.alert);
    settle();
    const app::ArdvexConnection after = stored();
    EXPECT_EQ(after.name, before.name);
    EXPECT_EQ(after.host, before.host);
    EXPECT_EQ(after.port, before.port);
    EXPECT_EQ(program.state().statusText(), c.alert.substr(c.alert.find(" / ") + 3));
    // The row as the settings file holds it: {..."port\":\"40000\"...}.
    const std::string saved = savedSettings(program, computer);
    const std::string field = std::string("\\\"") + keyOf(c.column) + "\\\":\\\"";
    EXPECT_NE(saved.find(field + valueOf(c.column)), std::string::npos) << saved;
    EXPECT_EQ(saved.find(field + c.typed.left(40).toStdString()), std::string::npos) << "refused, so never saved";
  }
  // A port that is a port is taken as before.
  program.typeIntoCell(row, C::port, QStringLiteral("40001"));
  key(Qt::Key_Return);
  settle();
  EXPECT_EQ(stored().port, "40001");
  saveStep(program.window(), "window-entry-" + twoDigits(step) + "-kept");
  program.shell->terminateWithoutAsking();
  settle();
}

TEST_F(ArdvexWindowTest, ALocalNameWithALineBreakIsRefusedAndAStoredOneIsLoggedEscaped) {
  Computer computer;
  computer.enter();
  app::ConnectConfiguration stored;
  stored.localName = "Old\nName";
  stored.udpListenPort = std::to_string(freeUdpPort());
  computer.home.write(stored);
  Program program;
  program.launch();
  if (HasFatalFailure()) return;
  const std::string log = FileLogger::shared().contents();
  EXPECT_NE(log.find("[Bridge] localName='Old\\u000AName' udpPort="), std::string::npos);
  EXPECT_EQ(log.find("localName='Old\nName'"), std::string::npos) << "no raw line feed in the log";

  program.showPage(QStringLiteral("General"));
  QLineEdit* field = nullptr;
  for (QLineEdit* candidate : program.window().findChildren<QLineEdit*>())
    if (candidate->isVisible() && candidate->text() == QStringLiteral("Old\nName")) field = candidate;
  ASSERT_NE(field, nullptr) << "no field showing the stored name";
  click(*field);
  key(Qt::Key_A, Qt::ControlModifier);
  type(QStringLiteral("Studio A"));
  key(Qt::Key_Return);
  settle();
  ASSERT_EQ(program.state().localName(), "Studio A");

  // Pasted with a line feed in it: refused when the edit ends.
  QGuiApplication::clipboard()->setText(QStringLiteral("Studio\nB"));
  click(*field);
  key(Qt::Key_A, Qt::ControlModifier);
  key(Qt::Key_V, Qt::ControlModifier);
  ASSERT_EQ(field->text(), QStringLiteral("Studio\nB")) << "the paste reached the field";
  saveStep(program.window(), "window-entry-20-local-name-pasted");
  const std::string alert = alertRaisedBy(program, [] { key(Qt::Key_Return); });
  EXPECT_EQ(alert,
            "Local Ardvex Name / Invalid Local Ardvex Name: a name is one line, without line breaks, tabs or control "
            "characters.");
  EXPECT_EQ(program.state().localName(), "Studio A");
  EXPECT_EQ(field->text(), QStringLiteral("Studio A"));
  EXPECT_EQ(savedSettings(program, computer).find("Studio\\nB"), std::string::npos) << "refused, so never saved";
  saveStep(program.window(), "window-entry-21-local-name-refused");
  program.shell->terminateWithoutAsking();
  settle();
}

}  // namespace
}  // namespace ardvex::ui
