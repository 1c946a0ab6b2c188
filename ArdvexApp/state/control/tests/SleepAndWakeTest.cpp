#include <gtest/gtest.h>

#include <algorithm>

#include "ArdvexApp/state/control/tests/ControlTestSupport.h"
#include "platform/session/FakeSleepWatcher.h"

namespace ardvex::app::test {
namespace {

using std::chrono::milliseconds;

size_t count(const std::vector<std::string>& lines, const std::string& line) {
  return size_t(std::count(lines.begin(), lines.end(), line));
}

const std::string kSleeping = "System sleeping \u2014 paused reconnect; will re-establish on wake";
const std::string kWoke = "Woke from sleep; re-establishing connections...";
const std::string kIdle = "System woke \u2014 engine idle, nothing to re-establish";

// The pair of handlers over a running and an idle engine, and their
// idempotence: what each sequence logs and how many connect cycles follow.
TEST(SleepAndWakeTest, WakeRestartsARunningEngineOnly) {
  struct Case {
    const char* name;
    bool running;
    std::vector<bool> notices;  // true: will sleep
    std::vector<std::string> bridge;
    size_t newCycles;
  };
  const std::vector<Case> cases = {
      {"sleep and wake while idle", false, {true, false}, {kSleeping, kIdle}, 0},
      {"sleep and wake while connected", true, {true, false}, {kSleeping, kWoke, "Disconnected"}, 1},
      {"wake without sleep", true, {false}, {}, 0},
      {"two sleeps, two wakes", true, {true, true, false, false}, {kSleeping, kWoke, "Disconnected"}, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ControlHarness h;
    h.state->setUdpListenPort(std::to_string(freeUDPPort()));  // the wake checks it as the user's text
    if (!c.running) h.state->disconnectEngine(false);
    h.m.newLines("Bridge");
    h.m.newLines("RuntimeAudit");
    for (bool sleeping : c.notices) {
      if (sleeping) {
        h.state->handleSystemWillSleep();
      } else {
        h.state->handleSystemDidWake();
      }
    }
    auto bridge = h.m.newLines("Bridge");
    // The lines this handling adds; the cycle's own lines follow them.
    std::vector<std::string> own;
    for (const auto& line : bridge) {
      if (line == kSleeping || line == kWoke || line == kIdle || line == "Disconnected") own.push_back(line);
    }
    EXPECT_EQ(own, c.bridge);
    size_t cycles = 0;
    for (const auto& line : h.m.newLines("RuntimeAudit")) cycles += line.starts_with("event=engine-start ") ? 1 : 0;
    EXPECT_EQ(cycles, c.newCycles);
    EXPECT_FALSE(h.state->isSystemAsleep());
    if (c.newCycles > 0) {
      EXPECT_EQ(h.state->connectionState(), ConnectionState::connecting);
      EXPECT_TRUE(h.state->engineEnabled());
      EXPECT_EQ(count(bridge, "Reset connection runtime state \u2014 Disconnected"), 1u);
    }
  }
}

// Sleep pauses the backoff even after it gave up; the wake's connect cycle
// then starts afresh, and the stop's own "disconnected" report that lands
// afterwards undoes nothing of the new cycle.
TEST(SleepAndWakeTest, SleepPausesTheBackoffAndWakeStartsClean) {
  ControlHarness h;
  h.state->setUdpListenPort(std::to_string(freeUDPPort()));
  h.state->setEngineEnabled(true);
  h.state->setSelectedConnectionID(h.id);
  h.state->deliverThreadEvents();
  for (int i = 0; i < 12; ++i) h.state->scheduleReconnect();
  ASSERT_TRUE(h.state->reconnectGivenUp());
  h.state->handleSystemWillSleep();
  EXPECT_FALSE(h.state->reconnectGivenUp());
  EXPECT_EQ(h.state->reconnectAttempt(), 0);
  EXPECT_FALSE(h.state->reconnectTaskPending());
  EXPECT_TRUE(h.state->isSystemAsleep());

  h.m.newLines("Bridge");
  std::vector<std::string> shown;
  QObject::connect(h.state.get(), &BridgeAppStateFields::statusTextChanged, h.state.get(),
                   [&] { shown.push_back(h.state->statusText()); });
  h.state->handleSystemDidWake();
  EXPECT_NE(std::find(shown.begin(), shown.end(), kWoke), shown.end());
  h.state->deliverThreadEvents();
  h.m.scheduler->advance(milliseconds(1500));
  h.state->deliverThreadEvents();
  const auto bridge = h.m.newLines("Bridge");
  EXPECT_EQ(count(bridge, "Transport disconnected"), 0u);
  for (const auto& line : bridge) EXPECT_FALSE(line.starts_with("Will retry")) << line;
  EXPECT_FALSE(h.state->reconnectTaskPending());
  EXPECT_EQ(h.state->route(), BridgeRoute::checking);
  EXPECT_EQ(h.row().statusReason, "Waiting for handshake");
}

// A listen port that became invalid while asleep: the wake tears the engine
// down, alerts once and leaves it stopped.
TEST(SleepAndWakeTest, InvalidPortAfterSleepLeavesTheEngineStopped) {
  ControlHarness h;
  h.state->handleSystemWillSleep();
  h.state->setUdpListenPort("70000");
  h.m.ui->alerts.clear();
  h.state->handleSystemDidWake();
  ASSERT_EQ(h.m.ui->alerts.size(), 1u);
  EXPECT_EQ(h.m.ui->alerts[0].message, "Invalid UDP Port.");
  EXPECT_EQ(h.state->connectionState(), ConnectionState::idle);
  EXPECT_FALSE(h.state->engineEnabled());
  EXPECT_FALSE(h.m.logged("Bridge", "Connection start blocked: Invalid UDP Port."));
}

// Notices from the platform seam reach the handlers on the GUI thread, and
// none reaches a state that is gone.
TEST(SleepAndWakeTest, NoticesArriveThroughTheSleepWatcherSeam) {
  TestMachine m;
  auto watcher = std::make_shared<platform::FakeSleepWatcher>();
  auto p = m.platform();
  p.watchSleep = [watcher](std::function<void(bool)> onChange) { watcher->watch(std::move(onChange)); };
  {
    BridgeAppState state(std::move(p));
    EXPECT_FALSE(m.logged("Bridge", "Sleep and wake notifications unavailable: Not connected to D-Bus server"));
    watcher->sleep();
    EXPECT_TRUE(state.isSystemAsleep());
    watcher->wake();
    EXPECT_FALSE(state.isSystemAsleep());
    EXPECT_TRUE(m.logged("Bridge", kIdle));
  }
  watcher->sleep();
}

}  // namespace
}  // namespace ardvex::app::test
