#include "platform/session/UserServiceManager.h"

#include <atomic>
#include <functional>
#include <thread>

#include <QCoreApplication>
#include <QDBusMessage>
#include <QDBusObjectPath>
#include <QDBusVirtualObject>
#include <QStringList>
#include <gtest/gtest.h>

#include "testsupport/PrivateDBus.h"

namespace ardvex::platform {
namespace {

// The systemd user manager's four calls, answered from a script: the unit
// file state (or an error name), and a failing method when asked. Records
// each call with its arguments.
class StandInUserManager final : public QDBusVirtualObject {
 public:
  QString unitFileState = QStringLiteral("disabled");
  QString stateError;  // an error name in place of the state
  QString failingMethod;
  QStringList calls;

  QString introspect(const QString&) const override { return {}; }
  bool handleMessage(const QDBusMessage& message, const QDBusConnection& connection) override {
    // False tells Qt that the message was not handled; such calls are not recorded.
    if (message.interface() != QStringLiteral("org.freedesktop.systemd1.Manager")) return false;
    // A call is kept as one text: the method, then its arguments, with a list joined by commas and
    // a bool as true or false, as in "EnableUnitFiles ardvex-broker.socket false false".
    QStringList described{message.member()};
    for (const auto& argument : message.arguments()) {
      described << (argument.metaType() == QMetaType::fromType<QStringList>() ? argument.toStringList().join(',')
                                                                             : argument.toString());
    }
    // Recorded before a reply is chosen, so a call that is made to fail counts too.
    calls << described.join(' ');
    const auto member = message.member();
    if (member == failingMethod) {
      connection.send(message.createErrorReply(QStringLiteral("org.freedesktop.DBus.Error.AccessDenied"),
                                               QStringLiteral("Access denied")));
    } else if (member == QStringLiteral("GetUnitFileState")) {
      // A set stateError wins over unitFileState.
      connection.send(stateError.isEmpty() ? message.createReply(unitFileState)
                                           : message.createErrorReply(stateError, QStringLiteral("no such unit")));
    } else if (member == QStringLiteral("StartUnit")) {
      connection.send(message.createReply(QVariant::fromValue(QDBusObjectPath(QStringLiteral("/job/1")))));
    } else if (member == QStringLiteral("EnableUnitFiles")) {
      // registerService looks only at the kind of this reply, so one bool is enough.
      connection.send(message.createReply(true));
    } else {
      connection.send(message.createReply());
    }
    return true;
  }
};

// A private bus with the stand-in on it. The stand-in answers on this
// thread's event loop, so the manager's blocking calls run on a thread of
// their own.
class UserServiceManagerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(bus_.address().isEmpty()) << "dbus-daemon did not start";
    auto systemd = QDBusConnection::connectToBus(bus_.address(), QStringLiteral("systemd"));
    // The name must be owned and the object registered before a client call, or there is nobody to
    // answer it.
    ASSERT_TRUE(systemd.registerService(QStringLiteral("org.freedesktop.systemd1")));
    ASSERT_TRUE(systemd.registerVirtualObject(QStringLiteral("/org/freedesktop/systemd1"), &manager_));
    client_ = QDBusConnection::connectToBus(bus_.address(), QStringLiteral("client"));
  }
  void TearDown() override {
    // The object was registered by pointer, so it is taken off the connection before manager_ is
    // destroyed.
    QDBusConnection(QStringLiteral("systemd")).unregisterObject(QStringLiteral("/org/freedesktop/systemd1"));
    QDBusConnection::disconnectFromBus(QStringLiteral("systemd"));
    QDBusConnection::disconnectFromBus(QStringLiteral("client"));
  }
  void onItsOwnThread(const std::function<void()>& body) {
    // Set once body has returned; the loop below serves the bus until then, and the join comes
    // before the caller reads what body wrote.
    std::atomic<bool> done{false};
    std::thread asker([&] {
      body();
      done = true;
    });
    while (!done) QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    asker.join();
  }

  ardvex::test::PrivateDBus bus_;
  StandInUserManager manager_;
  // Holds no usable connection until SetUp replaces it; QDBusConnection has no default
  // constructor.
  QDBusConnection client_{QString()};
};

// Each state text travels through a GetUnitFileState reply, so both the reading of the reply and
// the mapping are covered.
TEST_F(UserServiceManagerTest, StatusOfEachUnitFileState) {
  struct Case {
    const char* state;
    ServiceStatus expected;
  };
  const Case cases[] = {
      {"enabled", ServiceStatus::enabled},          {"enabled-runtime", ServiceStatus::enabled},
      {"disabled", ServiceStatus::notRegistered},   {"linked", ServiceStatus::notRegistered},
      {"linked-runtime", ServiceStatus::notRegistered}, {"static", ServiceStatus::notRegistered},
      {"indirect", ServiceStatus::notRegistered},   {"masked", ServiceStatus::other},
      {"masked-runtime", ServiceStatus::other},     {"bad", ServiceStatus::other},
      {"generated", ServiceStatus::other},          {"", ServiceStatus::other},
  };
  UserServiceManager manager(client_, "ardvex-broker.socket");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.state);
    manager_.unitFileState = QString::fromUtf8(c.state);
    ServiceStatus status = ServiceStatus::enabled;
    onItsOwnThread([&] { status = manager.status(); });
    EXPECT_EQ(status, c.expected);
  }
  // The first recorded call shows the method and that the unit name is its one argument.
  EXPECT_EQ(manager_.calls.value(0), QStringLiteral("GetUnitFileState ardvex-broker.socket"));

  struct ErrorCase {
    const char* name;
    ServiceStatus expected;
  };
  const ErrorCase errors[] = {{"org.freedesktop.systemd1.NoSuchUnit", ServiceStatus::notFound},
                              {"org.freedesktop.DBus.Error.FileNotFound", ServiceStatus::notFound},
                              {"org.freedesktop.DBus.Error.AccessDenied", ServiceStatus::other}};
  for (const auto& c : errors) {
    SCOPED_TRACE(c.name);
    manager_.stateError = QString::fromUtf8(c.name);
    // enabled is not an expected result here, so a value that was never written would fail the
    // test.
    ServiceStatus status = ServiceStatus::enabled;
    onItsOwnThread([&] { status = manager.status(); });
    EXPECT_EQ(status, c.expected);
  }
}

TEST_F(UserServiceManagerTest, RegisterEnablesReloadsAndStartsInThatOrder) {
  UserServiceManager manager(client_, "ardvex-broker.socket");
  // Success is nullopt, so the start value is a text that has to be cleared by the call.
  std::optional<std::string> failure = "not run";
  onItsOwnThread([&] { failure = manager.registerService(); });
  EXPECT_EQ(failure, std::nullopt);
  EXPECT_EQ(manager_.calls, (QStringList{QStringLiteral("EnableUnitFiles ardvex-broker.socket false false"),
                                         QStringLiteral("Reload"),
                                         QStringLiteral("StartUnit ardvex-broker.socket replace")}));
}

TEST_F(UserServiceManagerTest, AFailedStepEndsTheRegistrationWithItsReason) {
  struct Case {
    const char* method;
    // Counts the failing call itself: a refused Reload leaves EnableUnitFiles and Reload, 2 calls,
    // and no StartUnit.
    size_t callsMade;
  };
  for (const Case c : {Case{"EnableUnitFiles", 1}, Case{"Reload", 2}, Case{"StartUnit", 3}}) {
    SCOPED_TRACE(c.method);
    manager_.calls.clear();
    manager_.failingMethod = QString::fromUtf8(c.method);
    UserServiceManager manager(client_, "ardvex-broker.socket");
    std::optional<std::string> failure;
    onItsOwnThread([&] { failure = manager.registerService(); });
    EXPECT_EQ(failure, std::string(c.method) + ": Access denied");
    EXPECT_EQ(size_t(manager_.calls.size()), c.callsMade);
  }
}

// With no connection nothing is sent and both methods return at once, so no second thread is
// needed.
TEST(UserServiceManagerNoBusTest, WithoutASessionBusRegistrationFailsWithThatReason) {
  UserServiceManager manager(QDBusConnection(QStringLiteral("ardvex-none")), "ardvex-broker.socket");
  EXPECT_EQ(manager.status(), ServiceStatus::other);
  EXPECT_EQ(manager.registerService(), std::string("no session bus"));
}

}  // namespace
}  // namespace ardvex::platform
