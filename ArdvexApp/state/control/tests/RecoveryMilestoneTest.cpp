// Configured connections come up end to end and come back by themselves:
// two states on real transports (ticked by the shared fake clock), each
// pinned to a fake "lo" and each with one encrypted row aimed at a relay on
// 127.0.0.9 that answers each side where it last heard it.

#include <gtest/gtest.h>

#include <algorithm>

#include "ArdvexApp/state/control/tests/RecordingRelay.h"
#include "ArdvexApp/state/control/tests/TwoStateHarness.h"

namespace ardvex::app::test {
namespace {

using EndpointState = transport::NativeDirectTransport::EndpointState;

bool contains(const std::vector<std::string>& lines, const std::string& line) {
  return std::find(lines.begin(), lines.end(), line) != lines.end();
}

struct MilestoneHarness {
  MilestoneHarness() : h(options(relay.port())) {
    relay.seed("127.0.0.2", "127.0.0.3", h.port);
    for (auto* side : {&h.a, &h.b}) side->state->setSelectedConnectionID(side->rowID());
  }
  static TwoStateOptions options(uint16_t relayPort) {
    TwoStateOptions o;
    o.rowTargetA = o.rowTargetB = std::pair<std::string, uint16_t>("127.0.0.9", relayPort);
    o.stepped = true;
    return o;
  }
  std::string relayKey() const { return "127.0.0.9:" + std::to_string(relay.port()); }
  std::optional<EndpointState> endpointStateOfA() {
    h.a.state->transport().drainQueue();
    return h.a.state->transport().endpointState(relayKey());
  }
  // Stepped seconds until both rows are connected again (bounded).
  bool stepUntilBothConnected(int seconds = 20) {
    for (int i = 0; i < seconds; ++i) {
      if (h.runUntil([&] { return h.bothConnected(); }, 50)) return true;
      h.stepSecond();
    }
    return h.bothConnected();
  }

  AnsweringRelay relay{"127.0.0.9"};
  TwoStateHarness h;
};

TEST(RecoveryMilestoneTest, ConfiguredConnectionsComeBackByThemselves) {
  MilestoneHarness mh;
  auto& h = mh.h;
  auto& a = h.a;
  auto& b = h.b;

  // 1. Both sides connect through the relay.
  h.startBoth();
  ASSERT_TRUE(mh.stepUntilBothConnected());
  // The row turns Connected on the GUI thread as the transport is told of
  // the confirmed handshake; the route that follows comes back from the
  // transport's queue a moment later.
  ASSERT_TRUE(h.runUntil([&] {
    return a.state->route() == BridgeRoute::direct && b.state->route() == BridgeRoute::direct;
  }));
  EXPECT_EQ(a.row().statusReason, "Connected");
  EXPECT_EQ(b.row().statusReason, "Connected");
  for (auto* side : {&a, &b}) {
    const std::string peer = side == &a ? "Studio B" : "Studio A";
    EXPECT_TRUE(side->m.logged("Bridge", "Status \u2192 Connected (" + peer + ") \u2014 handshake passed every gate"));
    EXPECT_TRUE(side->m.logged("Bridge", "Direct UDP connected"));
  }

  // 2. The relay falls silent: the sixth silent tick is the first that
  // restarts A's handshake; at 60 s the row is declared dead; the relay
  // back, both connect again.
  mh.relay.setSilent(true);
  for (int tick = 1; tick <= 6; ++tick) {
    SCOPED_TRACE(tick);
    ASSERT_EQ(mh.endpointStateOfA(), EndpointState::handshakeConfirmed);
    h.stepSecond();
    EXPECT_EQ(mh.endpointStateOfA() == EndpointState::checking, tick == 6);
  }
  const std::string dead = "Connection Studio B \u2014 no signal 60s, link dead \u2192 disconnected (stream mapping "
                           "preserved for auto-resume)";
  for (int second = 6; second < 70 && !a.m.logged("Bridge", dead); ++second) h.stepSecond(1);
  EXPECT_TRUE(a.m.logged("Bridge", dead));
  mh.relay.setSilent(false);
  ASSERT_TRUE(mh.stepUntilBothConnected(30));

  // 3. A's transport stops under it: one reconnect a second later.
  a.m.newLines("Bridge");
  a.state->transport().stop();
  ASSERT_TRUE(h.runUntil([&] { return a.state->reconnectTaskPending(); }));
  EXPECT_TRUE(contains(a.m.newLines("Bridge"), "Will retry connect to Studio B in 1 s (attempt 1)"));
  h.stepSecond();
  ASSERT_TRUE(mh.stepUntilBothConnected());
  // The count clears with the route, which the transport's queue hands over
  // a moment after the rows turned Connected.
  ASSERT_TRUE(h.runUntil([&] { return a.state->route() == BridgeRoute::direct; }));
  EXPECT_EQ(a.state->reconnectAttempt(), 0);

  // 5. A sleeps and wakes: one clean restart, and no reconnect scheduled by
  // its own stop.
  a.m.newLines("Bridge");
  a.sleepWatcher.sleep();
  a.sleepWatcher.wake();
  ASSERT_TRUE(mh.stepUntilBothConnected());
  auto lines = a.m.newLines("Bridge");
  const std::vector<std::string> wakeLines = {
      "System sleeping \u2014 paused reconnect; will re-establish on wake",
      "Woke from sleep; re-establishing connections...", "Reset connection runtime state \u2014 Disconnected",
      "Disconnected"};
  for (const auto& line : wakeLines) EXPECT_TRUE(contains(lines, line)) << line;
  for (const auto& line : lines) EXPECT_FALSE(line.starts_with("Will retry")) << line;

  // 6. A new interface leaves the pinned one alone; "lo" moving to
  // 127.0.0.4 restarts the transport there, and both connect again.
  const auto pinned = a.state->selectedNetworkInterface();
  ASSERT_TRUE(pinned);
  a.m.interfaces->records = std::vector{ipv4Record("lo", "127.0.0.2", "255.0.0.0"), ipv4Record("eth1", "127.0.0.7")};
  a.state->onNetworkChangeTask();
  h.stepSecond();
  lines = a.m.newLines("Bridge");
  EXPECT_TRUE(contains(lines, "Network configuration changed; interfaces refreshed (list changed)"));
  EXPECT_TRUE(contains(lines, "Pinned interface " + pinned->displayName() + " unaffected \u2014 connection preserved"));
  EXPECT_TRUE(h.bothConnected());

  a.m.interfaces->records = std::vector{ipv4Record("lo", "127.0.0.4", "255.0.0.0"), ipv4Record("eth1", "127.0.0.7")};
  a.state->onNetworkChangeTask();
  h.stepSecond();
  const auto moved = a.state->selectedNetworkInterface();
  ASSERT_TRUE(moved);
  EXPECT_TRUE(contains(a.m.newLines("Bridge"), "Network changed; restarting UDP on " + moved->displayName() + "..."));
  EXPECT_EQ(a.state->transport().configuration().bindHost, "127.0.0.4");
  ASSERT_TRUE(mh.stepUntilBothConnected());
}

// 4. The relay's mapping toward A changes: B's traffic reaches A from a new
// port of the relay's host. Once that port answered A's challenge, A's
// learnt key and its sends follow, with no "Endpoint mismatch", "Refused"
// or "unconfigured source"; a stranger port of that host sending B's
// stream ID takes nothing over and reaches neither the coalescers nor the
// row's figures.
TEST(RecoveryMilestoneTest, RelayedPeerMovesToANewPort) {
  MilestoneHarness mh;
  auto& h = mh.h;
  auto& a = h.a;
  auto& b = h.b;
  // The relay stands for a NAT on another network: A's own network is its
  // address alone. (A learnt endpoint on A's own network would give way to
  // the configured address, as a peer there is reached directly.)
  a.m.interfaces->records = std::vector{ipv4Record("lo", a.host, "255.255.255.255")};
  h.startBoth();
  ASSERT_TRUE(mh.stepUntilBothConnected());
  const uint32_t streamOfB = b.state->localStreamID(b.rowID());
  ASSERT_EQ(a.state->connectionIDForStreamID(streamOfB), a.rowID());

  // B's sealed audio, sent by its transport as its engine would, in two
  // channels; and whether a packet of B's stream with `channels` reached
  // A's packet coalescer (the test drains it: the fake clock stands still,
  // so the state's own metrics tick does not).
  uint32_t sequence = 1;
  auto sendFromB = [&] {
    for (int i = 0; i < 4; ++i) {
      b.state->transport().sendAudioPacket(pcmPacket(streamOfB, sequence++),
                                           transport::NativeDirectTransport::EndpointKeys{mh.relayKey()});
    }
  };
  auto reachedA = [&](int64_t channels) {
    const auto drained = a.state->packetMetricCoalescer().drain();
    return std::any_of(drained.begin(), drained.end(), [&](const PacketMetric& m) {
      return m.streamID == streamOfB && m.payloadChannelCount == channels;
    });
  };
  ASSERT_TRUE(h.runUntil([&] {
    sendFromB();
    return reachedA(2);
  }));
  a.m.newLines("Bridge");

  const std::string movedKey = "127.0.0.9:" + std::to_string(mh.relay.moveTowardA());
  // A follows at B's next greeting (the probe tick's), then greets there.
  auto followed = [&] {
    return a.state->endpointKeyForConnection(a.row()) == movedKey && mh.relay.controlFromAOnMovedPort() > 0;
  };
  for (int second = 0; second < 20 && !followed(); ++second) h.stepSecond();
  ASSERT_TRUE(followed());
  EXPECT_EQ(a.state->runtimeTables().dynamicConnectionEndpointKeys.at(a.rowID()), movedKey);
  // B's audio now comes from there only, and still arrives.
  a.state->packetMetricCoalescer().drain();
  ASSERT_TRUE(h.runUntil([&] {
    sendFromB();
    return reachedA(2);
  }));
  a.state->transport().drainQueue();
  EXPECT_EQ(a.state->transport().endpointState(movedKey), EndpointState::handshakeConfirmed);

  // A stranger on the relay's host sends B's stream ID to A, unsealed, in
  // eight channels: none of it may reach the coalescer. Bounded: until A's
  // transport has heard it, and some rounds beyond.
  transport::NativeDirectTransportOptions strangerOptions;
  strangerOptions.metricsInterval = std::chrono::nanoseconds::zero();
  strangerOptions.handshakeRetryInterval = std::chrono::nanoseconds::zero();
  transport::NativeDirectTransport stranger(strangerOptions);
  transport::ListenConfiguration listen;
  listen.bindHost = "127.0.0.9";
  listen.interfaceName = "lo";
  stranger.start(listen);
  ASSERT_TRUE(stranger.boundPort());
  const std::string strangerKey = "127.0.0.9:" + std::to_string(*stranger.boundPort());
  stranger.addRemoteCandidate(a.host, h.port);
  stranger.setDestinationStreamID(a.host, h.port, a.state->localStreamID(a.rowID()));
  stranger.drainQueue();
  const transport::NativeDirectTransport::EndpointKeys toA{a.host + ":" + std::to_string(h.port)};
  auto heardByA = [&] {
    a.state->transport().drainQueue();
    return a.state->transport().endpointState(strangerKey).has_value();
  };
  int delivered = 0;
  int rounds = 0;
  for (int extra = 0; rounds < 2000 && extra < 20; ++rounds) {
    for (int i = 0; i < 5; ++i) stranger.sendAudioPacket(pcmPacket(streamOfB, sequence++, 8), toA);
    stranger.drainQueue();
    h.runFor(2);
    delivered += reachedA(8) ? 1 : 0;
    if (heardByA()) ++extra;
  }
  stranger.stop();
  EXPECT_TRUE(heardByA());
  EXPECT_EQ(delivered, 0) << "the stranger's audio reached the coalescer";
  for (const auto& line : a.m.lines("Bridge")) {
    EXPECT_NE(line, "Authorized audio stream " + std::to_string(streamOfB) + " moved endpoint " + movedKey + " -> " +
                        strangerKey);
  }
  // The learnt key stays (a new source's datagram proves nothing), and B's
  // audio still arrives.
  EXPECT_EQ(a.state->endpointKeyForConnection(a.row()), movedKey);
  EXPECT_TRUE(h.runUntil([&] {
    sendFromB();
    return reachedA(2);
  }));
  EXPECT_TRUE(h.bothConnected());

  for (const auto& line : a.m.newLines("Bridge")) {
    SCOPED_TRACE(line);
    EXPECT_EQ(line.find("Endpoint mismatch"), std::string::npos);
    EXPECT_FALSE(line.starts_with("Refused"));
    EXPECT_EQ(line.find("unconfigured source"), std::string::npos);
  }
  EXPECT_EQ(a.row().status, ArdvexConnectionStatus::subscribed);
  EXPECT_NE(a.row().statusReason, "Endpoint mismatch");
}

}  // namespace
}  // namespace ardvex::app::test
