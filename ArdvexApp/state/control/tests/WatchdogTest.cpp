/*
 * These tests pin down how a connection row is judged by the time since its last activity and last
 * two-way confirmation. The first test calls the pure decision function with hand-made inputs; the
 * others let the state's timer run on a fake clock and read back the row, the runtime tables and
 * the log. Those tests set the row and its stats first and then tick, because what they check
 * happens during a tick. Time moves only through the harness, so boundaries such as 60 s are hit
 * exactly without real waiting.
 */
#include <gtest/gtest.h>

#include "ArdvexApp/state/control/WatchdogDecision.h"
#include "ArdvexApp/state/control/tests/RowStatusHarness.h"

namespace ardvex::app::test {
namespace {

using namespace std::chrono_literals;
using Status = ArdvexConnectionStatus;
using Verdict = WatchdogVerdict;

// Each case is judged at now = 1000.0, so an age is 1000 minus the stored time: a last activity of
// 940.0 is 60.0 s of silence and already dead, while 940.01 gives 59.99 s and stays live. The
// limits differ in kind: silence counts from exactly 60 s, but an echo must be older than 5 s and
// a pristine wait longer than 12 s. Zero stands for "never happened", not for a very old time.
TEST(WatchdogTest, VerdictsAtTheirBoundaries) {
  struct Case {
    const char* name;
    // Being disabled outranks the rest: the first case has fresh figures and a subscribed status,
    // yet is blanked.
    bool enabled;
    Status status;
    // Separates two kinds of warning row. With the fault set, 100 s of silence keeps the row;
    // without it, the same silence declares it dead.
    bool fault;
    bool hasStats;
    double lastActivity;
    double confirmed;
    // Empty means that no pristine clock is running, which is why the first sight of a quiet
    // validating row starts one instead of measuring a wait.
    std::optional<double> pristineSince;
    Verdict expected;
  } cases[] = {
      {"disabled", false, Status::subscribed, false, true, 999, 999, {}, Verdict::blankDisabled},
      {"unknown", true, Status::unknown, false, true, 999, 999, {}, Verdict::resetRuntime},
      {"disconnected", true, Status::disconnected, false, false, 0, 0, {}, Verdict::resetRuntime},
      {"subscribed without stats", true, Status::subscribed, false, false, 0, 0, {}, Verdict::demoteToValidating},
      {"echo 5.0 s old", true, Status::subscribed, false, true, 999, 995.0, {}, Verdict::keepLive},
      {"echo 5.0001 s old", true, Status::subscribed, false, true, 999, 994.9999, {}, Verdict::demoteToValidating},
      {"confirmed, never any traffic", true, Status::subscribed, false, true, 0, 999, {}, Verdict::resetLiveWithoutTraffic},
      {"silence 60.0 s", true, Status::subscribed, false, true, 940.0, 999, {}, Verdict::declareDead},
      {"silence 59.99 s", true, Status::subscribed, false, true, 940.01, 999, {}, Verdict::keepLive},
      {"validating, silence 60.0 s", true, Status::validating, false, true, 940.0, 0, {}, Verdict::declareDead},
      {"validating with traffic", true, Status::validating, false, true, 999, 0, 990.0, Verdict::validatingWithTraffic},
      {"validating, first sight", true, Status::validating, false, false, 0, 0, {}, Verdict::startPristineClock},
      {"validating 12.0 s", true, Status::validating, false, true, 0, 0, 988.0, Verdict::waitPristine},
      {"validating 12.01 s", true, Status::validating, false, true, 0, 0, 987.99, Verdict::dropToListening},
      {"configuration fault, long silent", true, Status::warning, true, true, 900, 0, {}, Verdict::keepConfigurationFault},
      {"warning, silence 100 s", true, Status::warning, false, true, 900, 999, {}, Verdict::declareDead},
      {"warning, confirmed, no traffic", true, Status::warning, false, true, 0, 999, {}, Verdict::resetLiveWithoutTraffic},
      {"warning, unconfirmed", true, Status::warning, false, true, 0, 0, {}, Verdict::demoteToValidating},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    WatchdogRowInputs in;
    in.enabled = c.enabled;
    in.status = c.status;
    in.configurationFault = c.fault;
    in.hasStats = c.hasStats;
    in.lastActivityAt = c.lastActivity;
    in.twoWayControlConfirmedAt = c.confirmed;
    in.pristineValidatingSince = c.pristineSince;
    in.now = 1000.0;
    EXPECT_EQ(watchdogVerdict(in), c.expected);
  }
}

// The ticks below are the state's own 1.0 s timer on the fake clock.
struct WatchdogHarness : StatusHarness {
  // Advances one second per step, not in one jump, so the watchdog sees every intermediate age.
  void tick(int seconds = 1) {
    for (int i = 0; i < seconds; ++i) m.scheduler->advance(1000ms);
  }
};

// One silence passes through both limits, counted from start: 5 s still subscribed, 6 s
// validating, 59 s still validating, 60 s disconnected. Demotion must not restart the silence
// count, or the last step would come later.
TEST(WatchdogTest, ASilentPeerIsDemotedThenDeclaredDead) {
  WatchdogHarness h;
  h.state->runtimeTables().connectionStreamIDs[kPeerStream] = h.id;
  h.setRow([](ArdvexConnection& row) {
    row.status = Status::subscribed;
    row.statusReason = "Connected";
  });
  const double start = h.state->monotonicSeconds();
  h.stats().lastActivityAt = start;
  h.stats().twoWayControlConfirmedAt = start;
  h.tick(5);
  EXPECT_EQ(h.row().status, Status::subscribed) << "an echo 5.0 s old still counts";
  // A non-zero rate is planted just before the demoting tick, so the zero read afterwards proves
  // that the demotion cleared it.
  h.setRow([](ArdvexConnection& row) { row.rxMbps = 3; });
  h.tick();
  EXPECT_EQ(h.row().status, Status::validating);
  EXPECT_EQ(h.row().statusReason, "Waiting for endpoint validation");
  EXPECT_EQ(h.row().rxMbps, 0);
  // Reading the lines discards those logged so far, so the later comparison sees only what the
  // death itself logs.
  h.m.newLines("Bridge");
  h.tick(53);
  EXPECT_EQ(h.row().status, Status::validating) << "59 s of silence";
  h.tick();
  EXPECT_EQ(h.row().status, Status::disconnected);
  EXPECT_EQ(h.row().statusReason, "No signal for 60s");
  EXPECT_EQ(h.m.newLines("Bridge"),
            std::vector<std::string>{"Connection Studio B \u2014 no signal 60s, link dead \u2192 disconnected "
                                     "(stream mapping preserved for auto-resume)"});
  // The mapping must survive the disconnect for the stream to resume; at() throws if the entry was
  // erased, which fails the test.
  EXPECT_EQ(h.state->runtimeTables().connectionStreamIDs.at(kPeerStream), h.id);
  h.tick(30);
  EXPECT_EQ(h.row().statusReason, "No signal for 60s") << "the figure is the threshold, not the silence";
  // The row is now 90 s silent, but the death is logged once and not again on each tick.
  EXPECT_TRUE(h.m.newLines("Bridge").empty());
}

// The clock starts at the first tick, not when the status is set. Twelve more ticks make exactly
// 12.0 s, which still waits; the thirteenth gives 13 s, the figure in the log line.
TEST(WatchdogTest, AValidatingRowWithoutAnyPeerFallsBackToListening) {
  WatchdogHarness h;
  h.setRow([](ArdvexConnection& row) {
    row.status = Status::validating;
    row.statusReason = "Waiting for handshake";
  });
  h.tick();  // the first sight stores the time
  ASSERT_TRUE(h.state->runtimeTables().pristineValidatingSince.contains(h.id));
  h.m.newLines("Bridge");
  h.tick(12);
  EXPECT_EQ(h.row().status, Status::validating) << "12.0 s is not more than 12.0 s";
  h.tick();
  EXPECT_EQ(h.row().status, Status::unknown);
  EXPECT_EQ(h.row().statusReason, "Listening \u2014 no peer");
  EXPECT_FALSE(h.state->runtimeTables().pristineValidatingSince.contains(h.id));
  EXPECT_EQ(h.m.newLines("Bridge"), std::vector<std::string>{"Connection Studio B validating 13s with no peer \u2014 "
                                                             "status \u2192 listening (gray)"});
}

// The 20 s run is longer than the 12 s pristine limit but shorter than the 60 s silence limit, so
// a row that stays validating shows that traffic switched it from one rule to the other.
TEST(WatchdogTest, TrafficStopsThePristineClock) {
  WatchdogHarness h;
  h.setRow([](ArdvexConnection& row) { row.status = Status::validating; });
  h.tick();
  h.stats().lastActivityAt = h.state->monotonicSeconds();
  h.tick(20);
  EXPECT_EQ(h.row().status, Status::validating);
  EXPECT_FALSE(h.state->runtimeTables().pristineValidatingSince.contains(h.id));
}

TEST(WatchdogTest, AConfigurationFaultStaysWhileItsFiguresReset) {
  WatchdogHarness h;
  h.setRow([](ArdvexConnection& row) {
    row.status = Status::warning;
    row.statusReason = "Password mismatch";
  });
  h.stats().lastActivityAt = h.state->monotonicSeconds();
  // Three rounds of 30 s reach 90 s of silence, well past the 60 s limit, and the rate is planted
  // anew each round to show that clearing goes on while status and reason stay.
  for (int second = 0; second < 90; second += 30) {
    h.setRow([](ArdvexConnection& row) { row.txMbps = 1; });
    h.tick(30);
    EXPECT_EQ(h.row().status, Status::warning);
    EXPECT_EQ(h.row().statusReason, "Password mismatch");
    EXPECT_EQ(h.row().txMbps, 0);
  }
}

TEST(WatchdogTest, IdleAndDisabledRowsAreBlankedEveryTick) {
  for (bool enabled : {true, false}) {
    SCOPED_TRACE(enabled);
    WatchdogHarness h;
    h.setRow([&](ArdvexConnection& row) {
      row.enabled = enabled;
      row.status = Status::unknown;
    });
    h.state->runtimeTables().pristineValidatingSince[h.id] = 1;
    // The second round plants the figures again with the status unchanged, so blanking done only
    // on a status change would fail here. The pristine entry is planted once, before the loop, and
    // must stay gone.
    for (int round = 0; round < 2; ++round) {
      h.setRow([](ArdvexConnection& row) { row.rxMbps = row.jitterMs = 2; });
      h.state->runtimeTables().receiveMetersByConnectionID[h.id] = std::vector<float>(128, 0.5f);
      h.state->setReceiveMeters(LevelArray(kMeterChannels, 0.5f));
      h.state->setLatencyMs(4);
      h.state->setConnectionSampleRate(48000);
      h.tick();
      EXPECT_EQ(h.row().rxMbps, 0);
      EXPECT_EQ(h.row().jitterMs, 0);
      EXPECT_FALSE(h.state->runtimeTables().receiveMetersByConnectionID.contains(h.id));
      EXPECT_FALSE(h.state->runtimeTables().pristineValidatingSince.contains(h.id));
      EXPECT_EQ(h.state->receiveMeters(), LevelArray(kMeterChannels, 0.0f));
      EXPECT_EQ(h.state->latencyMs(), 0);
      EXPECT_EQ(h.state->connectionSampleRate(), std::nullopt);
      EXPECT_EQ(h.row().status, Status::unknown);
    }
  }
}

}  // namespace
}  // namespace ardvex::app::test
