/*
 * Tests SleepWatcher on a private bus where a second connection takes logind's name and sends
 * PrepareForSleep, and once without a bus. The signals are handled while an event loop runs on the
 * test's thread, so main creates the application object first.
 */
#include "platform/session/SleepWatcher.h"

#include <clocale>

#include <QCoreApplication>
#include <QDBusMessage>
#include <QEventLoop>
#include <QTimer>
#include <gtest/gtest.h>

#include "testsupport/PrivateDBus.h"

namespace ardvex::platform {
namespace {

TEST(SleepWatcherTest, PrepareForSleepFromAStandInLogind) {
  ardvex::test::PrivateDBus bus;
  ASSERT_FALSE(bus.address().isEmpty()) << "dbus-daemon did not start";
  auto watcherBus = QDBusConnection::connectToBus(bus.address(), QStringLiteral("watcher"));
  auto logindBus = QDBusConnection::connectToBus(bus.address(), QStringLiteral("logind"));
  ASSERT_TRUE(watcherBus.isConnected());
  ASSERT_TRUE(logindBus.registerService(QStringLiteral("org.freedesktop.login1")));

  std::vector<bool> seen;
  QEventLoop loop;
  SleepWatcher watcher(
      watcherBus,
      [&](bool sleeping) {
        seen.push_back(sleeping);
        // Two signals are expected, true and then false; the second ends the loop.
        if (seen.size() == 2) loop.quit();
      },
      [](const std::string& line) { ADD_FAILURE() << line; });
  ASSERT_TRUE(watcher.watching());
  for (bool sleeping : {true, false}) ASSERT_TRUE(ardvex::test::sendPrepareForSleep(logindBus, sleeping));
  QTimer::singleShot(60000, &loop, &QEventLoop::quit);  // a guard against a hang only
  loop.exec();
  EXPECT_EQ(seen, (std::vector<bool>{true, false}));
  QDBusConnection::disconnectFromBus(QStringLiteral("watcher"));
  QDBusConnection::disconnectFromBus(QStringLiteral("logind"));
}

TEST(SleepWatcherTest, NoBusIsOneLogLine) {
  std::vector<std::string> log;
  // No connection has this name, so the object is not connected and the constructor returns before
  // it subscribes.
  SleepWatcher watcher(QDBusConnection(QStringLiteral("ardvex-none")), [](bool) {},
                       [&](const std::string& line) { log.push_back(line); });
  EXPECT_FALSE(watcher.watching());
  EXPECT_EQ(log, (std::vector<std::string>{"Sleep and wake notifications unavailable: Not connected to D-Bus server"}));
}

}  // namespace
}  // namespace ardvex::platform

int main(int argc, char** argv) {
  QCoreApplication app(argc, argv);
  // QCoreApplication sets the locale from the environment on Unix, so the numeric part is put back
  // to "C" after it.
  std::setlocale(LC_NUMERIC, "C");
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
