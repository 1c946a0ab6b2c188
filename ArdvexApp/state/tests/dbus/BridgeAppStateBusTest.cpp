// The state object on real buses: sleep and wake from a stand-in logind on
// a private system bus, and the rows' passwords in a real keyring.

#include <algorithm>
#include <cstdlib>

#include <QCoreApplication>
#include <QDBusMessage>
#include <QEventLoop>
#include <QTimer>
#include <gtest/gtest.h>

#include "ArdvexApp/state/BridgeAppState.h"
#include "ArdvexApp/state/tests/StateTestSupport.h"
#include "platform/secrets/SecretStoreFactory.h"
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

}  // namespace
}  // namespace ardvex::app
