/*
 * Feeds route changes into the app state and checks the retry ladder, status text, rows and log
 * lines that follow. Most tests hand the change over directly and move a fake scheduler to wake a
 * pending attempt; the restart test and the one that stops the transport get it through
 * deliverThreadEvents() instead. Log lines are read as those new since the last read, so an extra
 * or missing read changes what the next expectation sees.
 */
#include <gtest/gtest.h>

#include "ArdvexApp/state/control/ReconnectBackoff.h"
#include "ArdvexApp/state/control/tests/RowStatusHarness.h"

namespace ardvex::app::test {
namespace {

using namespace std::chrono_literals;

struct RouteHarness : StartedHarness {
  // Tells the state of a drop without stopping the transport, so a test can report several in a
  // row with no reconnect between them.
  void drop() { state->handleRouteChange(BridgeRoute::disconnected); }
};

TEST(TransportRouteTest, ElevenDropsClimbTheLadderThenGiveUp) {
  RouteHarness h;
  // The delay doubles up to a cap of 30 s: attempt 5 waits 16 s, and attempt 6 would wait 32 s but
  // is held at 30.
  const struct {
    int delay;
    int attempt;
  } ladder[] = {{1, 1}, {2, 2}, {4, 3}, {8, 4}, {16, 5}, {30, 6}, {30, 7}, {30, 8}, {30, 9}, {30, 10}};
  for (const auto& step : ladder) {
    SCOPED_TRACE(step.attempt);
    // The clock stands still in this loop, so no attempt runs: the count climbs by the drops
    // alone.
    h.drop();
    EXPECT_EQ(h.state->statusText(), "Reconnecting in " + std::to_string(step.delay) + " s (attempt " +
                                         std::to_string(step.attempt) + " of 10)...");
    EXPECT_EQ(h.m.newLines("Bridge"),
              (std::vector<std::string>{"Transport disconnected", "Will retry connect to Studio B in " +
                                                                      std::to_string(step.delay) + " s (attempt " +
                                                                      std::to_string(step.attempt) + ")"}));
    EXPECT_EQ(h.state->reconnectAttempt(), step.attempt);
    EXPECT_TRUE(h.state->reconnectTaskPending());
  }
  // Using up the tenth attempt is not yet giving up; that takes one more drop.
  EXPECT_FALSE(h.state->reconnectGivenUp());
  h.drop();
  const std::string gaveUp = "Reconnect gave up after 10 attempts. Toggle Enabled off and on to try again.";
  EXPECT_EQ(h.state->statusText(), gaveUp);
  EXPECT_EQ(h.m.newLines("Bridge"), (std::vector<std::string>{"Transport disconnected", gaveUp}));
  EXPECT_TRUE(h.state->reconnectGivenUp());
  EXPECT_EQ(h.state->reconnectAttempt(), 10);
  EXPECT_TRUE(h.state->reconnectTaskPending()) << "the tenth attempt still runs; no eleventh is scheduled";
}

TEST(TransportRouteTest, TheGiveUpDisconnectsValidatingRows) {
  RouteHarness h;
  for (int i = 0; i < 10; ++i) h.drop();
  // A row the drop left validating (the drop made it unknown; the tenth
  // schedule's sweep only reaches rows still claiming a link).
  auto rows = h.state->connections();
  rows[0].status = ArdvexConnectionStatus::validating;
  h.state->setConnections(rows);
  // Called directly as the eleventh schedule, because another drop() would first turn the enabled
  // row unknown and hide what the give-up does to a validating one.
  h.state->scheduleReconnect();
  EXPECT_EQ(h.state->connections()[0].status, ArdvexConnectionStatus::disconnected);
  EXPECT_EQ(h.state->connections()[0].statusReason, "Disconnected");
}

TEST(TransportRouteTest, DirectInBetweenRestartsTheLadder) {
  RouteHarness h;
  h.drop();
  h.drop();
  EXPECT_EQ(h.state->reconnectAttempt(), 2);
  h.state->handleRouteChange(BridgeRoute::direct);
  EXPECT_EQ(h.state->connectionState(), ConnectionState::connected);
  EXPECT_EQ(h.state->statusText(), "Direct UDP connected");
  EXPECT_EQ(h.state->reconnectAttempt(), 0);
  // The pending attempt wakes to a route that came back: nothing happens.
  h.m.newLines("Bridge");
  // Two seconds is the delay of the second attempt, so both the first and the second would have
  // woken by now.
  h.m.scheduler->advance(2000ms);
  EXPECT_EQ(h.state->statusText(), "Direct UDP connected");
  EXPECT_TRUE(h.m.newLines("Bridge").empty());
  // A ladder that had not been reset would say 4 s and attempt 3 here.
  h.drop();
  EXPECT_EQ(h.state->statusText(), "Reconnecting in 1 s (attempt 1 of 10)...");
}

TEST(TransportRouteTest, TheDirectRouteGreetsEveryEnabledRow) {
  RouteHarness h;
  // A copy, so the count can be compared after the change; exactly one more means a single
  // greeting to the row.
  const auto before = h.state->runtimeTables().controlHandshakeSequenceByConnectionID.at(h.id);
  h.state->handleRouteChange(BridgeRoute::direct);
  EXPECT_EQ(h.state->runtimeTables().controlHandshakeSequenceByConnectionID.at(h.id), before + 1);
  EXPECT_EQ(h.m.newLines("Bridge"), std::vector<std::string>{"Direct UDP connected"});
}

TEST(TransportRouteTest, DropsThatScheduleNothing) {
  struct Case {
    const char* name;
    std::function<void(RouteHarness&)> arrange;
  } cases[] = {
      {"idle", [](RouteHarness& h) { h.state->setConnectionState(ConnectionState::idle); }},
      {"error", [](RouteHarness& h) { h.state->setConnectionState(ConnectionState::error); }},
      {"no selected row", [](RouteHarness& h) { h.state->setSelectedConnectionID(std::nullopt); }},
      {"selected row disabled",
       [](RouteHarness& h) {
         auto rows = h.state->connections();
         rows[0].enabled = false;
         h.state->setConnections(rows);
       }},
      {"selected row without host or match",
       [](RouteHarness& h) {
         auto rows = h.state->connections();
         // A host of spaces alone counts as no host.
         rows[0].host = "  ";
         h.state->setConnections(rows);
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RouteHarness h;
    c.arrange(h);
    // Read after arranging, so that a text the arrangement itself set is not blamed on the drop.
    const auto text = h.state->statusText();
    h.drop();
    EXPECT_EQ(h.state->route(), BridgeRoute::disconnected);
    EXPECT_EQ(h.m.newLines("Bridge"), std::vector<std::string>{"Transport disconnected"});
    EXPECT_EQ(h.state->statusText(), text);
    EXPECT_EQ(h.state->reconnectAttempt(), 0);
    EXPECT_FALSE(h.state->reconnectTaskPending());
    const auto& row = h.state->connections()[0];
    // The drop resets enabled rows even when it schedules nothing; the disabled row's status is
    // not checked.
    if (row.enabled) {
      EXPECT_EQ(row.status, ArdvexConnectionStatus::unknown);
      EXPECT_EQ(row.statusReason, "Not connected");
    }
  }
}

TEST(TransportRouteTest, CheckingOnlyLogs) {
  RouteHarness h;
  // Copied before the change, so the comparison below covers whole rows and not just their status.
  const auto rows = h.state->connections();
  const auto text = h.state->statusText();
  h.state->handleRouteChange(BridgeRoute::checking);
  EXPECT_EQ(h.m.newLines("Bridge"), std::vector<std::string>{"Transport checking"});
  EXPECT_EQ(h.state->connections(), rows);
  EXPECT_EQ(h.state->statusText(), text);
  EXPECT_EQ(h.state->connectionState(), ConnectionState::connecting);
}

TEST(TransportRouteTest, TheScheduleMarksLiveRowsConnecting) {
  RouteHarness h;
  auto rows = h.state->connections();
  auto off = h.direct("Off", "192.0.2.9", "");
  off.enabled = false;
  // Disabled but still claiming a link: the schedule's sweep goes by the status, not by the
  // enabled flag.
  off.status = ArdvexConnectionStatus::subscribed;
  auto faulty = h.direct("Faulty", "192.0.2.10", "");
  faulty.enabled = false;
  faulty.status = ArdvexConnectionStatus::warning;
  faulty.configIssue = "Ardvex IP is required";
  rows.push_back(off);
  rows.push_back(faulty);
  h.state->setConnections(rows);
  h.drop();
  const auto& after = h.state->connections();
  EXPECT_EQ(after[0].statusReason, "Not connected") << "the enabled row was made unknown first";
  EXPECT_EQ(after[1].status, ArdvexConnectionStatus::validating) << "disabled rows too";
  EXPECT_EQ(after[1].statusReason, "Connecting\u2026");
  EXPECT_EQ(after[2].status, ArdvexConnectionStatus::warning) << "a row with a configuration issue is left";
}

TEST(TransportRouteTest, TheWokenAttemptReconnects) {
  RouteHarness h;
  // The transport really drops: stopped under a running cycle.
  h.state->transport().stop();
  h.state->deliverThreadEvents();
  EXPECT_EQ(h.state->statusText(), "Reconnecting in 1 s (attempt 1 of 10)...");
  h.m.scheduler->advance(1000ms);
  EXPECT_TRUE(h.m.logged("Bridge", "Reconnect attempt 1 to Studio B"));
  EXPECT_TRUE(h.state->engineEnabled());
  EXPECT_TRUE(h.state->transport().isSocketOpen());
  EXPECT_EQ(h.state->connectionState(), ConnectionState::connecting);
  // rfind(..., 0) == 0 tests for a prefix; the rest of the text depends on the port.
  EXPECT_EQ(h.state->statusText().rfind("Connecting 1 connection; listening on UDP ", 0), 0u);
  // The restarted transport's own route arrives only with this second delivery.
  h.state->deliverThreadEvents();
  EXPECT_EQ(h.state->route(), BridgeRoute::checking);
}

TEST(TransportRouteTest, AnInvalidPortStopsTheAttempt) {
  RouteHarness h;
  h.drop();
  // Switched off first, so that the check at the end can tell whether the attempt switched it on.
  h.state->setEngineEnabled(false);
  h.state->setUdpListenPort("x");
  h.m.newLines("Bridge");
  h.m.scheduler->advance(1000ms);
  EXPECT_EQ(h.m.newLines("Bridge"),
            (std::vector<std::string>{"Reconnect attempt 1 to Studio B", "UDP listen port invalid: x"}));
  EXPECT_EQ(h.state->statusText(), "Invalid UDP Port.");
  ASSERT_EQ(h.m.ui->alerts.size(), 1u);
  EXPECT_EQ(h.m.ui->alerts[0].message, "Invalid UDP Port.");
  EXPECT_FALSE(h.state->engineEnabled()) << "stopped before the engine is enabled";
  // The failed attempt neither schedules another nor resets the count.
  EXPECT_EQ(h.state->reconnectAttempt(), 1);
}

// A restart (here the interface change's) stops the transport, whose
// "disconnected" report reaches this side only after the new cycle began:
// the drain reads the newest route, so the rows and status line of the new
// cycle stand.
TEST(TransportRouteTest, ARestartIsNotTakenForADrop) {
  for (bool preserveAudio : {true, false}) {
    SCOPED_TRACE(preserveAudio);
    RouteHarness h;
    // Nothing is delivered between the stop and the restart, so the old cycle's report is still
    // waiting when the new one begins.
    h.state->disconnectEngine(preserveAudio);
    h.state->restartConnections(preserveAudio);
    const auto text = h.state->statusText();
    h.state->deliverThreadEvents();
    EXPECT_EQ(text.rfind("Connecting 1 connection; listening on UDP ", 0), 0u) << text;
    // The transport's own progress texts may follow; the drop's never.
    EXPECT_NE(h.state->statusText(), "Transport disconnected");
    EXPECT_EQ(h.state->statusText().find("Reconnecting"), std::string::npos) << h.state->statusText();
    EXPECT_EQ(h.state->connections()[0].statusReason, "Waiting for handshake");
    EXPECT_EQ(h.state->reconnectAttempt(), 0);
    EXPECT_FALSE(h.state->reconnectTaskPending());
    EXPECT_EQ(h.state->route(), BridgeRoute::checking);
  }
}

TEST(TransportRouteTest, BackoffLadder) {
  const double expected[] = {1, 2, 4, 8, 16, 30, 30, 30, 30, 30};
  // The argument counts from zero: delaySeconds(0) is the 1 s wait that the status text calls
  // attempt 1.
  for (int64_t attempt = 0; attempt < 10; ++attempt) {
    EXPECT_EQ(ReconnectBackoff::delaySeconds(attempt), expected[attempt]) << attempt;
  }
  // Fractions are cut, not rounded: 1.9 shows as 1 s.
  EXPECT_EQ(ReconnectBackoff::reconnectingText(1.9, 1), "Reconnecting in 1 s (attempt 1 of 10)...");
}

}  // namespace
}  // namespace ardvex::app::test
