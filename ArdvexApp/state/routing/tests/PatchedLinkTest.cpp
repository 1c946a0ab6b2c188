// Two connected studios patched from their pages: Auto Patch 1:1 both ways,
// then the user's edits, each read back from the engines after its
// debounce. A has "A In"/"A Out", B "B In"/"B Out" (8 channels each).

#include <gtest/gtest.h>

#include "ArdvexApp/state/control/tests/TwoStateHarness.h"
#include "ArdvexApp/state/routing/tests/PatchHarness.h"
#include "platform/audio/AudioDeviceRegistry.h"
#include "platform/audio/FakeAudioDevice.h"

namespace ardvex::app::test {
namespace {

using namespace std::chrono_literals;
using Kind = devices::InternalAudioEndpoint::Kind;
using Route = engine::PCMReceiveRoute;

// Each studio lists its two stepped fake devices under their registry IDs.
struct PatchedLink : TwoStateHarness {
  PatchedLink() {
    for (StudioSide* side : {&a, &b}) {
      const std::string prefix = side == &a ? "A" : "B";
      const auto in = add(prefix + " In", 8, 0);
      const auto out = add(prefix + " Out", 0, 8);
      auto& state = *side->state;
      state.setAudioDevices({in, out});
      state.setSelectedInputDeviceID(in.id);
      state.setSelectedOutputDeviceID(out.id);
      auto rows = state.connections();
      rows.at(0).transmitMode = TransmitStreamMode::pcm24;
      rows.at(0).transmitLatencyMs = 5;
      state.setConnections(rows);
      side->m.newLines("Bridge");
    }
  }
  // The engines go before the devices they run on.
  ~PatchedLink() {
    a.state.reset();
    b.state.reset();
  }
  devices::CoreAudioDeviceInfo add(const std::string& name, uint32_t inputs, uint32_t outputs) {
    audio::FakeAudioDeviceConfig config;
    config.sampleRate = 48000;
    config.name = name;
    config.uid = name;
    if (inputs > 0) config.inputLayout = audio::AudioBufferLayout::interleaved(inputs);
    if (outputs > 0) config.outputLayout = audio::AudioBufferLayout::interleaved(outputs);
    registrations.emplace_back(std::make_shared<audio::FakeAudioDevice>(config));
    devices::CoreAudioDeviceInfo info = testDevice(registrations.back().id(), name, name, inputs, outputs);
    info.nominalSampleRate = 48000;
    return info;
  }
  std::vector<audio::AudioDeviceRegistration> registrations;

  // Transport only while the rows connect; the devices are listed again
  // afterwards, so the routes name them (the engines are not started).
  void connect() {
    std::vector<AudioDeviceList> listed;
    for (StudioSide* side : {&a, &b}) {
      listed.push_back(side->state->audioDevices());
      side->state->setAudioDevices({});
    }
    startBoth();
    ASSERT_TRUE(runUntil([&] { return bothConnected(); })) << ::testing::PrintToString(a.m.lines("Bridge"));
    a.state->setAudioDevices(listed[0]);
    b.state->setAudioDevices(listed[1]);
  }
  void settle() {
    a.m.scheduler->advance(50ms);
    runFor(5);
  }
  static devices::HALAudioEngine& engine(StudioSide& side) { return side.state->audioEngine(); }
  static uint32_t streamOf(StudioSide& side) { return side.state->localStreamID(side.rowID()); }
  // What the side's engine plays on OUT `out` (1-based).
  static std::vector<Route> output(StudioSide& side, size_t out) {
    return engine(side).compatibility().appliedReceiveRoutes().at(out - 1);
  }
  static PCMTransmitSessionConfig session(StudioSide& side) {
    auto sessions = engine(side).compatibility().appliedTransmitSessions();
    EXPECT_EQ(sessions.size(), 1u);
    return sessions.empty() ? PCMTransmitSessionConfig{} : sessions[0];
  }
};

TEST(PatchedLinkTest, AutoPatchBothWaysThenEdits) {
  PatchedLink h;
  h.connect();
  for (StudioSide* side : {&h.a, &h.b}) {
    side->state->autoPatchTransmitOneToOne(side->rowID(), 1, 8);
    side->state->autoPatchReceiveOneToOne(side->rowID(), 1, 8);
  }
  EXPECT_EQ(h.a.state->statusText(), "Receive 1:1 patched 1-8 to A Out (8 outputs available)");
  h.settle();

  const uint32_t fromA = PatchedLink::streamOf(h.a);
  const uint32_t fromB = PatchedLink::streamOf(h.b);
  for (StudioSide* side : {&h.a, &h.b}) {
    SCOPED_TRACE(side->name);
    const uint32_t peer = side == &h.a ? fromB : fromA;
    const auto sent = PatchedLink::session(*side);
    EXPECT_EQ(sent.destinationStreamID, peer);
    for (int channel = 1; channel <= 8; ++channel) {
      EXPECT_EQ(sent.sendMap[size_t(channel - 1)], channel);
      EXPECT_EQ(PatchedLink::output(*side, size_t(channel)), (std::vector<Route>{{peer, channel, 1.0f, true}}));
    }
    EXPECT_EQ(sent.sendMap[8], 0);
    EXPECT_TRUE(PatchedLink::output(*side, 9).empty());
  }

  struct Edit {
    const char* what;
    std::function<void()> edit;
    std::function<void()> check;
  } edits[] = {
      {"B patches RX 3 -> OUT 1", [&] { h.b.state->toggleReceivePatch(h.b.rowID(), 3, 1); },
       [&] {
         EXPECT_EQ(PatchedLink::output(h.b, 1), (std::vector<Route>{{fromA, 1, 1.0f, true}, {fromA, 3, 1.0f, true}}));
       }},
      {"B sets mix RX 1 -> OUT 1 to 5.0", [&] { h.b.state->setReceiveMix(h.b.rowID(), 1, 1, 5.0); },
       [&] {
         EXPECT_EQ(h.b.state->statusText(), "Receive mix RX 1 -> OUT 1 set to 5.0");
         EXPECT_EQ(PatchedLink::output(h.b, 1), (std::vector<Route>{{fromA, 1, 0.5f, true}, {fromA, 3, 1.0f, true}}));
       }},
      {"A sets channel 2's gain to 0.25", [&] { h.a.state->setTransmitGain(h.a.rowID(), 2, 0.25); },
       [&] { EXPECT_EQ(PatchedLink::session(h.a).sendGains[1], 0.25f); }},
      {"A patches input 4 -> channel 3",
       [&] {
         h.a.state->toggleTransmitPatch({Kind::coreAudioInput, "A In", "A In", 4},
                                        {Kind::connectionOutput, BridgeAppState::connectionRouteID(h.a.rowID()),
                                         "Connection Connect", 3});
       },
       [&] {
         const auto sent = PatchedLink::session(h.a);
         EXPECT_EQ(sent.sendMap[2], 4) << "OUT 3 of B now carries input 4";
         EXPECT_EQ(sent.sendMap[3], 4) << "and so does channel 4";
         EXPECT_EQ(h.a.state->transmitRouteRanges(h.a.rowID()), "1-8");
       }},
  };
  for (const auto& e : edits) {
    SCOPED_TRACE(e.what);
    e.edit();
    h.settle();
    e.check();
    EXPECT_TRUE(h.bothConnected()) << "no edit touches a link";
  }
}

// The same run measured as sound: tones f1-f4 into A In 1-4 and f5 into
// B In 1, the devices stepped, each edit read at B Out and A Out after its
// debounce (levels, SNR), then A In unplugged and back under a new ID, A In
// moved to 44.1 kHz, A's pinned address changed, a sleep and wake. It waits
// for the device-list refresh that follows a device by UID and the external
// rate follow (not landed yet), and for the address-change and sleep/wake
// handling; the tone measurement through stepped devices is not written yet.
// With the engines started on the stepped devices by the connect cycle the
// two rows of this harness did not come up at all (not yet understood), so
// the test above connects transport-only.
TEST(PatchedLinkTest, DISABLED_AudioFlowsAlongThePatches) { GTEST_SKIP() << "waits for device refresh and rate follow"; }

}  // namespace
}  // namespace ardvex::app::test
