#include <gtest/gtest.h>

#include "ArdvexApp/state/control/tests/TwoStateHarness.h"
#include "ArdvexCore/devices/CoreAudioDeviceScanner.h"
#include "platform/audio/AudioComponent.h"
#include "platform/audio/AudioDeviceRegistry.h"
#include "platform/audio/DeviceIOProcAudioUnit.h"
#include "platform/audio/FakeAudioDevice.h"

namespace ardvex::app::test {
namespace {

using namespace std::chrono_literals;
using Status = ArdvexConnectionStatus;
using Kind = devices::InternalAudioEndpoint::Kind;

// Two studios on one fake clock. Each fake second both watchdogs and both
// probe ticks run (the tick probes the peer and greets it), and each
// running side hears the other's greeting and its probe's answer before the
// next second. Each studio's
// row sends desk 1-2 in PCM 24 at 5 ms and plays its RX 1-2 on OUT 1-2, as
// stored in the configuration the state is then rebuilt from; both list one
// two-channel fake desk and select it both ways. Connecting starts each
// engine on the desk through real device units; the desk's clock is never
// stepped, so the tests read what the engines were given, not what they
// played.
struct LiveLink : TwoStateHarness {
  LiveLink() {
    audio::FakeAudioDeviceConfig config;
    config.uid = "desk";
    config.name = "Desk";
    config.inputLayout = audio::AudioBufferLayout::interleaved(2);
    config.outputLayout = audio::AudioBufferLayout::interleaved(2);
    desk = audio::AudioDeviceRegistration(std::make_shared<audio::FakeAudioDevice>(config));
    deskID = desk.id();
    for (StudioSide* side : {&a, &b}) {
      auto& state = *side->state;
      auto rows = state.connections();
      rows.at(0).transmitMode = TransmitStreamMode::pcm24;
      rows.at(0).transmitLatencyMs = 5;
      state.setConnections(rows);
      const std::string rowRoute = BridgeAppState::connectionRouteID(side->rowID());
      for (int64_t channel : {1, 2}) {
        state.bridgeRouting().toggleRoute({Kind::coreAudioInput, "desk", "Desk", channel},
                                          {Kind::connectionOutput, rowRoute, "", channel});
      }
      setMix(*side, 10);
      state.saveConfiguration();
      side->state.reset();
      side->state = std::make_unique<BridgeAppState>(side->m.platform());
      side->state->setAudioDevices(devices::CoreAudioDeviceScanner::listDevices());
      side->state->setSelectedInputDeviceID(deskID);
      side->state->setSelectedOutputDeviceID(deskID);
    }
  }
  // The states (and their engines) go before the desk and its units.
  ~LiveLink() {
    a.state.reset();
    b.state.reset();
  }
  // RX 1 -> OUT 1 and RX 2 -> OUT 2 of the side's row, both at `mix`.
  static void setMix(StudioSide& side, double mix) {
    ReceiveCrosspoints crosspoints;
    for (int64_t channel : {1, 2}) {
      ReceiveCrosspoint crosspoint{side.rowID().uuidString(), channel, channel, mix};
      crosspoints[crosspoint.id()] = crosspoint;
    }
    side.state->setReceiveCrosspoints(crosspoints);
  }
  static devices::HALAudioEngine& engine(StudioSide& side) { return side.state->audioEngine(); }
  // Full, receive-only and buffer updates handed to the side's engine.
  static std::array<int64_t, 3> updates(StudioSide& side) {
    auto& e = engine(side);
    return {e.audioRouteUpdateCount(), e.receiveRouteUpdateCount(), e.receiveBufferUpdateCount()};
  }
  // The side's engine sends the desk's 1-2 to the peer's stream and endpoint
  // and plays the peer's stream on OUT 1-2 at `gain`.
  void expectEngineLinked(StudioSide& side, StudioSide& peer, float gain) {
    SCOPED_TRACE(side.name);
    const uint32_t ownStream = side.state->localStreamID(side.rowID());
    const uint32_t peerStream = peer.state->localStreamID(peer.rowID());
    EXPECT_EQ(side.state->connectionIDForStreamID(peerStream), side.rowID());
    const auto sessions = engine(side).compatibility().appliedTransmitSessions();
    ASSERT_EQ(sessions.size(), 1u);
    std::vector<int> sendMap(128, 0);
    sendMap[0] = 1;
    sendMap[1] = 2;
    EXPECT_EQ(sessions[0].sendMap, sendMap);
    EXPECT_EQ(sessions[0].packetFrameCount, 240);
    EXPECT_EQ(sessions[0].streamID, ownStream);
    EXPECT_EQ(sessions[0].destinationStreamID, peerStream);
    EXPECT_EQ(sessions[0].endpointKey, endpointOf(peer));
    const auto routes = engine(side).compatibility().appliedReceiveRoutes();
    EXPECT_EQ(routes[0], (std::vector<engine::PCMReceiveRoute>{{peerStream, 1, gain, true}}));
    EXPECT_EQ(routes[1], (std::vector<engine::PCMReceiveRoute>{{peerStream, 2, gain, true}}));
    for (size_t out = 2; out < routes.size(); ++out) ASSERT_TRUE(routes[out].empty()) << out;
    EXPECT_TRUE(engine(side).compatibility().receiveBufferSecondsByStreamID().contains(peerStream));
  }
  // The engines' units: real device units over the fake desk.
  audio::AudioComponentPublication publication{std::make_shared<audio::DeviceIOProcAudioUnitComponent>()};
  audio::AudioDeviceRegistration desk;
  uint32_t deskID = 0;

  const ConnectionRuntimeStats* statsOf(StudioSide& side) {
    const auto& all = side.state->runtimeTables().connectionStats;
    auto found = all.find(side.rowID());
    return found == all.end() ? nullptr : &found->second;
  }
  bool confirmedNow(StudioSide& side) {
    const auto* stats = statsOf(side);
    return stats && stats->twoWayControlConfirmedAt == side.state->monotonicSeconds();
  }
  // The side handled the peer's greeting of this second (both read one clock).
  bool heardNow(StudioSide& side) {
    const auto& all = side.state->runtimeTables().lastReceivedControlTimestampByConnectionID;
    auto found = all.find(side.rowID());
    return found != all.end() && found->second == side.state->monotonicSeconds();
  }
  // Every latency probe the side sent has had its answer.
  bool probesAnswered(StudioSide& side) {
    const auto& all = side.state->runtimeTables().outstandingLinkProbeTimestampsByConnectionID;
    auto found = all.find(side.rowID());
    return found == all.end() || found->second.empty();
  }
  bool settledNow(StudioSide& side) { return heardNow(side) && confirmedNow(side) && probesAnswered(side); }
  // One fake second: the ticks, then delivery until each running side has
  // handled all the other sent in it. A greeting or an answer is stamped
  // when it is handled, so one left in flight would keep the link alive a
  // second longer than the peer's last word. A side that does not run has
  // stopped its ticks (disconnected) or has its transport stopped.
  void second(bool aRuns = true, bool bRuns = true, std::chrono::milliseconds step = 1000ms) {
    a.m.scheduler->advance(step);
    runUntil([&] { return (!aRuns || !bRuns) || (settledNow(a) && settledNow(b)); }, aRuns && bRuns ? 2000 : 20);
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
  h.expectEngineLinked(h.a, h.b, 1.0f);
  h.expectEngineLinked(h.b, h.a, 1.0f);

  // B's stored mix changes: 50 ms later B's engine gets a receive-only
  // update; A's engine is left alone.
  const auto aBefore = LiveLink::updates(h.a);
  const auto bBefore = LiveLink::updates(h.b);
  LiveLink::setMix(h.b, 5);
  h.b.state->scheduleRealtimeReceiveRuntimeUpdate(true);
  h.b.m.scheduler->advance(49ms);
  EXPECT_EQ(LiveLink::updates(h.b), bBefore) << "still within the debounce";
  h.b.m.scheduler->advance(1ms);
  EXPECT_EQ(LiveLink::updates(h.b), (std::array<int64_t, 3>{bBefore[0], bBefore[1] + 1, bBefore[2] + 1}));
  EXPECT_EQ(LiveLink::updates(h.a), aBefore);
  h.expectEngineLinked(h.b, h.a, 0.5f);
  h.expectEngineLinked(h.a, h.b, 1.0f);
  h.second(true, true, 950ms);
  ASSERT_TRUE(h.bothConnected());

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
    ASSERT_FALSE(h.a.state->transport().isSocketOpen()) << "A answers nothing once stopped";
  }
  EXPECT_EQ(h.b.state->monotonicSeconds() - lastEcho, 6.0) << "the first tick past 5.0 s";
  EXPECT_EQ(h.b.row().status, Status::validating);
  EXPECT_EQ(h.b.row().statusReason, "Waiting for endpoint validation");
  while (h.b.row().status == Status::validating) {
    h.second(false, true);
    ASSERT_LE(h.b.state->monotonicSeconds() - lastActivity, 60.0);
    ASSERT_FALSE(h.a.state->transport().isSocketOpen());
  }
  EXPECT_EQ(h.b.row().status, Status::disconnected);
  EXPECT_EQ(h.b.row().statusReason, "No signal for 60s");
  EXPECT_TRUE(h.b.m.logged("Bridge", "Connection Studio A \u2014 no signal 60s, link dead \u2192 disconnected "
                                     "(stream mapping preserved for auto-resume)"));
  const uint32_t streamOfA = h.a.state->localStreamID(h.a.rowID());
  EXPECT_EQ(h.b.state->connectionIDForStreamID(streamOfA), h.b.rowID());

  // A connects again (its stream ID kept): B comes back by itself, its
  // engine untouched.
  const auto bDemoted = LiveLink::updates(h.b);
  h.a.state->restartConnections(false);
  for (int s = 0; s < 5 && !h.bothConnected(); ++s) h.second();
  ASSERT_TRUE(h.bothConnected());
  EXPECT_EQ(h.b.row().statusReason, "Connected");
  EXPECT_EQ(h.b.state->connectionIDForStreamID(streamOfA), h.b.rowID());
  for (int s = 0; s < 3; ++s) h.second();
  EXPECT_TRUE(h.bothConnected());
  EXPECT_EQ(LiveLink::updates(h.b), bDemoted);
  h.expectEngineLinked(h.b, h.a, 0.5f);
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
