// The state object on real buses: sleep and wake from a stand-in logind on
// a private system bus, and the rows' passwords in a real keyring.

#include <algorithm>
#include <cstdlib>

#include <QCoreApplication>
#include <QDBusMessage>
#include <QEventLoop>
#include <QThread>
#include <QTimer>
#include <gtest/gtest.h>

#include "ArdvexApp/state/BridgeAppState.h"
#include "ArdvexApp/state/tests/StateTestSupport.h"
#include "platform/secrets/FileSecretStore.h"
#include "platform/secrets/SecretStoreFactory.h"
#include "platform/secrets/tests/KeyringSession.h"
#include "platform/settings/FileSettingsStore.h"
#include "testsupport/PrivateDBus.h"

namespace ardvex::app {
namespace {

using test::TestMachine;
namespace fs = std::filesystem;

TEST(BridgeAppStateBusTest, SleepAndWakeReachTheStateFromItsSystemBus) {
  ardvex::test::PrivateDBus bus;
  ASSERT_FALSE(bus.address().isEmpty()) << "dbus-daemon did not start";
  auto logind = QDBusConnection::connectToBus(bus.address(), QStringLiteral("state-logind"));
  ASSERT_TRUE(logind.registerService(QStringLiteral("org.freedesktop.login1")));
  {
    TestMachine m;
    auto platform = m.platform();
    platform.systemBus = QDBusConnection::connectToBus(bus.address(), QStringLiteral("state-system"));
    BridgeAppState state(std::move(platform));
    EXPECT_FALSE(m.logged("Bridge", "Sleep and wake notifications unavailable: Not connected to D-Bus server"));
    // The state's subscription to logind's signal goes to the bus with no
    // answer awaited, and a signal sent before the bus has it is not
    // delivered: once, on two loaded cores, the wake came alone. A call
    // answered on the state's own connection comes after the subscription.
    const QDBusMessage id = QDBusConnection(QStringLiteral("state-system"))
                                .call(QDBusMessage::createMethodCall(
                                    QStringLiteral("org.freedesktop.DBus"), QStringLiteral("/org/freedesktop/DBus"),
                                    QStringLiteral("org.freedesktop.DBus"), QStringLiteral("GetId")));
    ASSERT_EQ(id.type(), QDBusMessage::ReplyMessage) << id.errorMessage().toStdString();
    const std::string sleeping = "System sleeping \u2014 paused reconnect; will re-establish on wake";
    const std::string woke = "System woke \u2014 engine idle, nothing to re-establish";
    for (bool goingToSleep : {true, false}) ASSERT_TRUE(ardvex::test::sendPrepareForSleep(logind, goingToSleep));
    // Bounded: the signals come over the bus and its own thread.
    for (int i = 0; i < 600 && !m.logged("Bridge", woke); ++i) {
      QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 100);
    }
    const auto lines = m.lines("Bridge");
    const auto at = std::find(lines.begin(), lines.end(), sleeping);
    ASSERT_NE(at, lines.end());
    EXPECT_NE(std::find(at, lines.end(), woke), lines.end());
    EXPECT_FALSE(state.isSystemAsleep());
  }
  QDBusConnection::disconnectFromBus(QStringLiteral("state-system"));
  QDBusConnection::disconnectFromBus(QStringLiteral("state-logind"));
}

// Against a real provider: CTest runs this inside a private session bus with
// an unlocked gnome-keyring (ardvex_app_state_keyring).
TEST(StateKeyringTest, PasswordsLiveInTheKeyringNeverInTheSettings) {
  if (!std::getenv("ARDVEX_KEYRING_SESSION")) {
    GTEST_SKIP() << "runs in the private keyring session that CTest starts (ardvex_app_state_keyring)";
  }
  auto session = QDBusConnection::connectToBus(QDBusConnection::SessionBus, QStringLiteral("state-keyring"));
  if (!platform::secretProviderAvailable(session)) {
    if (std::getenv("CI")) FAIL() << "no secret provider on the session bus under CI";
    GTEST_SKIP() << "gnome-keyring did not start a secret provider";
  }
  TestMachine m;
  auto platformFor = [&] {
    auto p = m.platform();
    p.settings = std::make_shared<platform::FileSettingsStore>(m.settingsFolder);
    p.secrets = platform::makeSecretStore(session, m.settingsFolder, [](const std::string&) {});
    p.sessionBus = session;
    p.passwordLoadTimeout = std::chrono::seconds(30);
    p.secretFlushTimeout = std::chrono::seconds(5);
    return p;
  };
  {
    BridgeAppState state(platformFor());
    auto row = state.connections()[0];
    row.name = "Studio";
    row.password = "studio-secret";
    state.applyConnectionChange(row);
  }
  std::string account;
  {
    BridgeAppState state(platformFor());
    ASSERT_EQ(state.connections().size(), 1u);
    account = platform::connectionSecretAccount(state.connections()[0].id.uuidString());
    EXPECT_EQ(state.connections()[0].password, "studio-secret");
    EXPECT_EQ(state.statusText(), test::kStatusWithoutAudioDevices);
    EXPECT_EQ(TestMachine::readFile(m.settingsFolder / "settings.json").find("studio-secret"), std::string::npos);
    EXPECT_FALSE(fs::exists(m.settingsFolder / "secrets.json"));
    // Removing the row takes its secret along.
    state.deleteSelectedConnection();
  }
  auto store = platform::makeSecretStore(session, m.settingsFolder, [](const std::string&) {});
  EXPECT_EQ(store->read(account, std::chrono::seconds(5)).status, platform::SecretStore::Status::notFound);
  QDBusConnection::disconnectFromBus(QStringLiteral("state-keyring"));
}

// A locked keyring refuses writes. Each case ends with a launch after the
// keyring was unlocked again: the password is the newest the user had, and
// the secrets file beside the settings keeps no copy of it any more.
TEST(StateKeyringTest, PasswordsTheKeyringRefusedAreNeverLostAndNeverStale) {
  if (!std::getenv("ARDVEX_KEYRING_SESSION")) {
    GTEST_SKIP() << "runs in the private keyring session that CTest starts (ardvex_app_state_keyring)";
  }
  auto session = QDBusConnection::connectToBus(QDBusConnection::SessionBus, QStringLiteral("state-keyring-refusals"));
  if (!platform::secretProviderAvailable(session)) {
    if (std::getenv("CI")) FAIL() << "no secret provider on the session bus under CI";
    GTEST_SKIP() << "gnome-keyring did not start a secret provider";
  }
  struct Case {
    const char* what;
    bool fileCopyAtLaunch;  // "old", written by an earlier launch that could not move it
    std::string second;
  } cases[] = {
      {"a password edited while the keyring is locked", false, "while-locked"},
      {"a move from the file the locked keyring refused, then a newer password", true, "new"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TestMachine m;
    auto launch = [&] {
      auto p = m.platform();
      p.settings = std::make_shared<platform::FileSettingsStore>(m.settingsFolder);
      p.secrets = platform::makeSecretStore(session, m.settingsFolder, [](const std::string&) {});
      p.sessionBus = session;
      p.passwordLoadTimeout = std::chrono::seconds(30);
      p.secretFlushTimeout = std::chrono::seconds(5);
      return std::make_unique<BridgeAppState>(p);
    };
    std::string account;
    {
      auto state = launch();
      auto row = state->connections()[0];
      row.name = "Studio";
      row.password = "first";
      state->applyConnectionChange(row);
      account = platform::connectionSecretAccount(row.id.uuidString());
    }
    ASSERT_TRUE(platform::test::lockLoginKeyring(session));
    if (c.fileCopyAtLaunch) platform::FileSecretStore(m.settingsFolder / "secrets.json").write(account, "old");
    {
      auto state = launch();
      auto row = state->connections()[0];
      if (c.fileCopyAtLaunch) {
        EXPECT_EQ(row.password, "old") << "the file's copy is newer than the keyring's";
        ASSERT_TRUE(platform::test::unlockLoginKeyring(session));
      }
      row.password = c.fileCopyAtLaunch ? "new" : "while-locked";
      state->applyConnectionChange(row);
      if (!c.fileCopyAtLaunch) {
        for (int i = 0; i < 3000 && !state->statusText().starts_with("Secret store write failed"); ++i) {
          // The keychain thread answers in its own time: wait, then drain.
          QThread::msleep(10);
          QCoreApplication::processEvents();
          state->deliverThreadEvents();
        }
        EXPECT_TRUE(state->statusText().starts_with("Secret store write failed")) << state->statusText();
        ASSERT_TRUE(platform::test::unlockLoginKeyring(session));
      }
    }
    auto state = launch();
    EXPECT_EQ(state->connections()[0].password, c.second);
    state->flushStorage();
    EXPECT_EQ(platform::FileSecretStore(m.settingsFolder / "secrets.json").read(account, std::chrono::seconds(1)).status,
              platform::SecretStore::Status::notFound);
    state->deleteSelectedConnection();
    state->flushStorage();
  }
  QDBusConnection::disconnectFromBus(QStringLiteral("state-keyring-refusals"));
}

}  // namespace
}  // namespace ardvex::app
