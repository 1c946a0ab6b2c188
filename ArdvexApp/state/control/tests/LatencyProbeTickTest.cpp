#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "ArdvexApp/state/control/tests/ControlTestSupport.h"

namespace ardvex::app::test {
namespace {

using std::chrono::milliseconds;
using EndpointState = transport::NativeDirectTransport::EndpointState;

constexpr const char* kPeer = "127.0.0.3:40000";

// The probe tick of a connected state whose peer at 127.0.0.3:40000 may
// stay silent. The transport's endpoint is marked confirmed before each
// tick, so a tick that restarts the handshake leaves it checking again.
struct ProbeTickHarness : ControlHarness {
  // One tick; true when it restarted the peer's handshake. A re-match it
  // started is recorded by the time it keeps for the row.
  bool tickRestarts() {
    state->transport().markHandshakeConfirmed("127.0.0.3", 40000);
    state->transport().drainQueue();
    const auto before = state->lastFullRematchTimes();
    m.scheduler->advance(milliseconds(1000));
    if (state->lastFullRematchTimes() != before) matches.push_back(m.scheduler->now());
    state->transport().drainQueue();
    return state->transport().endpointState(kPeer) == EndpointState::checking;
  }
  // This side's next handshake sequence: one more per control message sent.
  uint64_t sent() { return state->runtimeTables().controlHandshakeSequenceByConnectionID[id]; }

  std::vector<platform::Scheduler::Clock::time_point> matches;
};

// A silent peer at a steady 1.0 s tick: the sixth tick counts five earlier
// unanswered probes and is the first to restart; every further silent tick
// restarts too; answers bring the count below five and the restarts stop.
TEST(LatencyProbeTickTest, SixthSilentTickIsTheFirstToRestartTheHandshake) {
  ProbeTickHarness h;
  for (int tick = 1; tick <= 8; ++tick) {
    SCOPED_TRACE(tick);
    EXPECT_EQ(h.tickRestarts(), tick >= 6);
    EXPECT_EQ(h.state->runtimeTables().outstandingLinkProbeTimestampsByConnectionID.at(h.id).size(),
              size_t(std::min(tick, 6)));
  }
  // Two answers between ticks (as the response handler removes them).
  auto& probes = h.state->runtimeTables().outstandingLinkProbeTimestampsByConnectionID.at(h.id);
  probes.erase(probes.begin());
  probes.erase(std::prev(probes.end()));
  EXPECT_FALSE(h.tickRestarts());
}

// The tick works only while connecting or connected, and each one greets
// every enabled row with a control message; rows without an endpoint and
// disabled rows get no probe.
TEST(LatencyProbeTickTest, ProbesRowsWithAnEndpointAndGreetsEveryEnabledRow) {
  ProbeTickHarness h;
  auto rows = h.state->connections();
  ArdvexConnection unmatched;  // UDP Match, nothing matched yet
  unmatched.name = "Match";
  unmatched.udpMatchEnabled = true;
  unmatched.enabled = true;
  ArdvexConnection off;
  off.name = "Off";
  off.host = "127.0.0.4";
  off.port = "40000";
  off.enabled = false;
  rows.push_back(unmatched);
  rows.push_back(off);
  h.state->setConnections(rows);

  const uint64_t before = h.sent();
  h.state->latencyProbeTick();
  const auto& probes = h.state->runtimeTables().outstandingLinkProbeTimestampsByConnectionID;
  EXPECT_TRUE(probes.contains(h.id));
  EXPECT_FALSE(probes.contains(unmatched.id));
  EXPECT_FALSE(probes.contains(off.id));
  EXPECT_EQ(h.sent(), before + 1);

  // Idle: nothing sent, nothing pruned.
  h.state->setConnectionState(ConnectionState::idle);
  auto& tables = h.state->runtimeTables();
  tables.outstandingControlTimestampsByConnectionID[h.id] = {-100.0};
  const auto probesBefore = tables.outstandingLinkProbeTimestampsByConnectionID;
  h.state->latencyProbeTick();
  EXPECT_EQ(h.sent(), before + 1);
  EXPECT_EQ(tables.outstandingLinkProbeTimestampsByConnectionID, probesBefore);
  EXPECT_EQ(tables.outstandingControlTimestampsByConnectionID.at(h.id), std::set<double>{-100.0});
}

// A matched UDP Match row whose peer went quiet is re-matched when its
// handshake restarts, at most once per 15 s although the restart repeats
// every second.
TEST(LatencyProbeTickTest, SilentMatchRowIsReMatchedAtMostEveryFifteenSeconds) {
  ProbeTickHarness h;
  auto row = h.row();
  row.udpMatchEnabled = true;
  h.state->setConnections({row});
  h.state->runtimeTables().dynamicConnectionEndpointKeys[h.id] = kPeer;
  // Without a local name each re-match stops at its configuration check:
  // it logs why and leaves the row (and its endpoint) as they are.
  h.state->setLocalName("");
  const auto start = h.m.scheduler->now();
  int restarts = 0;
  for (int tick = 1; tick <= 31; ++tick) {
    // Traffic keeps the watchdog from dropping the row; its probes stay
    // unanswered. A re-match's stop forgets the matched endpoint; the peer
    // is found at the same one again.
    h.state->touchConnectionActivity(h.id);
    h.state->runtimeTables().dynamicConnectionEndpointKeys[h.id] = kPeer;
    restarts += h.tickRestarts() ? 1 : 0;
  }
  EXPECT_EQ(restarts, 26);
  ASSERT_EQ(h.matches.size(), 2u);
  EXPECT_EQ(h.matches[0] - start, std::chrono::seconds(6));
  EXPECT_EQ(h.matches[1] - start, std::chrono::seconds(21));
}

// Pruning keeps times at or after now - 5.0 s, and never keeps a value that
// is not a time.
TEST(LatencyProbeTickTest, PruningKeepsTheLastFiveSecondsOnly) {
  ProbeTickHarness h;
  const Uuid other = Uuid::random();
  const double now = 1000.0;
  const double nan = std::numeric_limits<double>::quiet_NaN();
  std::map<Uuid, std::set<double>> timestamps{{h.id, {994.9, 995.0, 999.0, nan}}, {other, {990.0, nan}}};
  h.state->pruneOutstandingTimestamps(timestamps, now);
  EXPECT_EQ(timestamps, (std::map<Uuid, std::set<double>>{{h.id, {995.0, 999.0}}}));

  struct Case {
    double timestamp;
    bool older;
  };
  for (const Case& c : {Case{999.0, true}, Case{999.5, false}, Case{1000.0, false}, Case{nan, false}}) {
    SCOPED_TRACE(c.timestamp);
    EXPECT_EQ(BridgeAppState::isOlderThanInterval(c.timestamp, now, 1.0), c.older);
  }
}

// The resend loop after a connect: three passes 0.75 s apart, each sending
// one broadcast while some enabled row has not been heard from.
TEST(LatencyProbeTickTest, ResendLoopGreetsUntilEveryEnabledRowAnswered) {
  struct Case {
    const char* name;
    int answeredAfterPass;  // 0: before the first; 4: never
    uint64_t sends;
  };
  for (const Case& c : {Case{"answered before the first pass", 0, 0}, Case{"answered after the first", 1, 1},
                        Case{"never answered", 4, 3}}) {
    SCOPED_TRACE(c.name);
    ProbeTickHarness h;
    // Idle: the probe tick stays quiet; the loop does not look.
    h.state->setConnectionState(ConnectionState::idle);
    h.m.scheduler->advance(milliseconds(0));
    const uint64_t before = h.sent();
    for (int pass = 0; pass <= 3; ++pass) {
      if (pass == c.answeredAfterPass) h.state->runtimeTables().lastReceivedControlTimestampByConnectionID[h.id] = 1.0;
      if (pass < 3) h.m.scheduler->advance(milliseconds(750));
    }
    EXPECT_EQ(h.sent() - before, c.sends);
    EXPECT_FALSE(h.state->handshakeTaskRunning());
  }
}

TEST(LatencyProbeTickTest, DisconnectEndsTheResendLoop) {
  ProbeTickHarness h;
  h.m.scheduler->advance(milliseconds(750));
  ASSERT_TRUE(h.state->handshakeTaskRunning());
  h.state->disconnectEngine(false);
  const uint64_t before = h.sent();
  h.m.scheduler->advance(milliseconds(3000));
  EXPECT_EQ(h.sent(), before);
  EXPECT_FALSE(h.state->handshakeTaskRunning());
  EXPECT_FALSE(h.state->latencyProbeTimerRunning());
}

}  // namespace
}  // namespace ardvex::app::test
