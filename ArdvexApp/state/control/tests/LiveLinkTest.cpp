#include <gtest/gtest.h>

#include "ArdvexApp/state/control/tests/TwoStateHarness.h"

namespace ardvex::app::test {
namespace {

using namespace std::chrono_literals;
using Status = ArdvexConnectionStatus;

// Two studios on one fake clock. Each fake second both watchdogs tick, and
// both states broadcast their control message (standing in for the probe
// tick) and hear the other's answer before the next second.
struct LiveLink : TwoStateHarness {
  const ConnectionRuntimeStats* statsOf(StudioSide& side) {
    const auto& all = side.state->runtimeTables().connectionStats;
    auto found = all.find(side.rowID());
    return found == all.end() ? nullptr : &found->second;
  }
  bool confirmedNow(StudioSide& side) {
    const auto* stats = statsOf(side);
    return stats && stats->twoWayControlConfirmedAt == side.state->monotonicSeconds();
  }
  // One fake second: the ticks, then the broadcasts of the running sides
  // and their delivery until each running side saw its echo again.
  void second(bool aRuns = true, bool bRuns = true) {
    a.m.scheduler->advance(1000ms);
    if (aRuns) a.state->broadcastControlMessage();
    if (bRuns) b.state->broadcastControlMessage();
    runUntil([&] { return (!aRuns || !bRuns) || (confirmedNow(a) && confirmedNow(b)); }, aRuns && bRuns ? 2000 : 20);
  }
  void connect() {
    startBoth();
    ASSERT_TRUE(runUntil([&] { return bothConnected(); }));
  }
};

TEST(LiveLinkTest, ALinkHoldsDropsAndComesBack) {
  LiveLink h;
  h.connect();
  for (int s = 0; s < 30; ++s) {
    h.second();
    ASSERT_EQ(h.a.row().status, Status::subscribed) << s;
    ASSERT_EQ(h.b.row().status, Status::subscribed) << s;
  }
  EXPECT_EQ(h.a.row().statusReason, "Connected");
  EXPECT_EQ(h.b.row().statusReason, "Connected");

  // A stops: its own texts at once; B notices by its watchdog alone.
  const double lastEcho = h.statsOf(h.b)->twoWayControlConfirmedAt;
  const double lastActivity = h.statsOf(h.b)->lastActivityAt;
  h.a.m.newLines("Bridge");
  h.a.state->disconnectEngine(false);
  EXPECT_EQ(h.a.m.lines("RuntimeAudit").back(),
            "event=engine-disconnect state=Connected route=Direct enabledWork=true preserveAudio=false");
  EXPECT_EQ(h.a.m.newLines("Bridge"),
            (std::vector<std::string>{"Reset connection runtime state \u2014 Disconnected", "Disconnected"}));
  EXPECT_EQ(h.a.state->statusText(), "Disconnected");
  EXPECT_EQ(h.a.row().statusReason, "Not connected");
  h.b.m.newLines("Bridge");
  while (h.b.row().status == Status::subscribed) {
    h.second(false, true);
    ASSERT_LE(h.b.state->monotonicSeconds() - lastEcho, 6.0);
  }
  EXPECT_EQ(h.b.state->monotonicSeconds() - lastEcho, 6.0) << "the first tick past 5.0 s";
  EXPECT_EQ(h.b.row().status, Status::validating);
  EXPECT_EQ(h.b.row().statusReason, "Waiting for endpoint validation");
  while (h.b.row().status == Status::validating) {
    h.second(false, true);
    ASSERT_LE(h.b.state->monotonicSeconds() - lastActivity, 60.0);
  }
  EXPECT_EQ(h.b.row().status, Status::disconnected);
  EXPECT_EQ(h.b.row().statusReason, "No signal for 60s");
  EXPECT_TRUE(h.b.m.logged("Bridge", "Connection Studio A \u2014 no signal 60s, link dead \u2192 disconnected "
                                     "(stream mapping preserved for auto-resume)"));
  const uint32_t streamOfA = h.a.state->localStreamID(h.a.rowID());
  EXPECT_EQ(h.b.state->connectionIDForStreamID(streamOfA), h.b.rowID());

  // A connects again (its stream ID kept): B comes back by itself.
  h.a.state->restartConnections(false);
  for (int s = 0; s < 5 && !h.bothConnected(); ++s) h.second();
  ASSERT_TRUE(h.bothConnected());
  EXPECT_EQ(h.b.row().statusReason, "Connected");
  EXPECT_EQ(h.b.state->connectionIDForStreamID(streamOfA), h.b.rowID());
  for (int s = 0; s < 3; ++s) h.second();
  EXPECT_TRUE(h.bothConnected());
}

TEST(LiveLinkTest, APeerThatSwitchesItsRowOffSaysSo) {
  LiveLink h;
  h.connect();
  h.second();
  auto row = h.a.row();
  row.enabled = false;
  h.a.state->applyConnectionChange(row);
  ASSERT_TRUE(h.runUntil([&] { return h.b.row().status == Status::warning; }));
  EXPECT_EQ(h.b.row().statusReason, "Peer disconnected");
  h.b.m.scheduler->advance(1000ms);
  EXPECT_EQ(h.b.row().status, Status::validating);
  EXPECT_EQ(h.b.row().statusReason, "Waiting for endpoint validation");
}

}  // namespace
}  // namespace ardvex::app::test
