// Two connected studios patched from their pages: Auto Patch 1:1 both ways,
// then the user's edits, each read back from the engines after its
// debounce; and the link while A's devices and network change under it.
// Then the same run heard: tones through the stepped devices and the real
// transports, measured at both studios' outputs.
// A has "A In"/"A Out", B "B In"/"B Out" (8 channels each).

#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <map>

#include "ArdvexApp/state/routing/tests/PatchedLink.h"
#include "ArdvexApp/state/routing/tests/PatchedLinkSound.h"
#include "ArdvexApp/state/routing/tests/ToneMeter.h"

namespace ardvex::app::test {
namespace {

using namespace std::chrono_literals;
using Kind = devices::InternalAudioEndpoint::Kind;

// The user's edits of the milestone, in order; each run reads them back
// in its own way.
struct UserEdit {
  const char* what;
  void (*apply)(PatchedLink&);
};
constexpr UserEdit kUserEdits[] = {
    {"B patches RX 3 -> OUT 1", [](PatchedLink& h) { h.b.state->toggleReceivePatch(h.b.rowID(), 3, 1); }},
    {"B sets mix RX 1 -> OUT 1 to 5.0", [](PatchedLink& h) { h.b.state->setReceiveMix(h.b.rowID(), 1, 1, 5.0); }},
    {"A sets channel 2's gain to 0.25", [](PatchedLink& h) { h.a.state->setTransmitGain(h.a.rowID(), 2, 0.25); }},
    {"A patches input 4 -> channel 3",
     [](PatchedLink& h) {
       h.a.state->toggleTransmitPatch({Kind::coreAudioInput, "A In", "A In", 4},
                                      {Kind::connectionOutput, BridgeAppState::connectionRouteID(h.a.rowID()),
                                       "Connection Connect", 3});
     }},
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

  // What the engines run after each of kUserEdits.
  const std::function<void()> checks[] = {
      [&] {
        EXPECT_EQ(PatchedLink::output(h.b, 1), (std::vector<Route>{{fromA, 1, 1.0f, true}, {fromA, 3, 1.0f, true}}));
      },
      [&] {
        EXPECT_EQ(h.b.state->statusText(), "Receive mix RX 1 -> OUT 1 set to 5.0");
        EXPECT_EQ(PatchedLink::output(h.b, 1), (std::vector<Route>{{fromA, 1, 0.5f, true}, {fromA, 3, 1.0f, true}}));
      },
      [&] { EXPECT_EQ(PatchedLink::session(h.a).sendGains[1], 0.25f); },
      [&] {
        const auto sent = PatchedLink::session(h.a);
        EXPECT_EQ(sent.sendMap[2], 4) << "OUT 3 of B now carries input 4";
        EXPECT_EQ(sent.sendMap[3], 4) << "and so does channel 4";
        EXPECT_EQ(h.a.state->transmitRouteRanges(h.a.rowID()), "1-8");
      },
  };
  for (size_t i = 0; i < std::size(kUserEdits); ++i) {
    SCOPED_TRACE(kUserEdits[i].what);
    kUserEdits[i].apply(h);
    h.settle();
    checks[i]();
    EXPECT_TRUE(h.bothConnected()) << "no edit touches a link";
  }
}

// A's changes as both runs of the link make them, each with the lines it
// must leave. The connect first: each engine runs its studio's devices.
void patchBothWays(PatchedLink& h) {
  for (StudioSide* side : {&h.a, &h.b}) {
    const std::string prefix = side == &h.a ? "A" : "B";
    EXPECT_TRUE(side->m.logged("Bridge", "Real PCM audio enabled: capture " + prefix + " In -> playback " + prefix +
                                             " Out"))
        << ::testing::PrintToString(side->m.lines("Bridge"));
    side->state->autoPatchTransmitOneToOne(side->rowID(), 1, 8);
    side->state->autoPatchReceiveOneToOne(side->rowID(), 1, 8);
  }
}

void unplugAIn(PatchedLink& h, uint32_t aIn) {
  h.a.m.newLines("RuntimeAudit");
  h.unplug(aIn);
  ASSERT_TRUE(h.logs(h.a, "Transmit capture device unplugged — select a device to resume"));
  const auto audit = h.a.m.lines("RuntimeAudit");
  EXPECT_NE(std::find(audit.begin(), audit.end(),
                      "event=capture-device-unplugged device=none receivePlayback=preserved routeUpdate=true "
                      "connection=preserved"),
            audit.end())
      << ::testing::PrintToString(audit);
}

// A In registered again under a new ID; the selection follows it by UID.
void returnAIn(PatchedLink& h, uint32_t& back) {
  back = h.add("A In", 8, 0).id;
  ASSERT_TRUE(h.runUntil([&] { return h.a.state->selectedInputDeviceID() == back; }, 10000))
      << "the selection follows the device by its UID";
}

void chooseAIn(PatchedLink& h, uint32_t back) {
  h.a.state->selectAudioDevice(back, false);
  EXPECT_EQ(h.a.state->statusText(), "Transmit capture device set to A In; receive playback preserved");
}

void moveAInTo44100(PatchedLink& h, uint32_t back) {
  h.a.m.newLines("RuntimeAudit");
  h.a.m.newLines("Bridge");
  const double rate = 44100;
  ASSERT_EQ(h.fake(back).setPropertyData(audio::globalProperty(audio::AudioDeviceProperty::kNominalSampleRate),
                                         sizeof rate, &rate),
            audio::kAudioOK);
  ASSERT_TRUE(h.logs(h.a, "Device sample rate changed externally to 44.1 kHz; adopted"))
      << ::testing::PrintToString(h.a.m.newLines("Bridge"));
  const auto audit = h.a.m.lines("RuntimeAudit");
  EXPECT_NE(std::find(audit.begin(), audit.end(),
                      "event=external-sample-rate-follow device=" + std::to_string(back) + " rate=44100 shared=false"),
            audit.end())
      << ::testing::PrintToString(audit);
}

// A's pinned "lo" address moves to 127.0.0.4: UDP restarts there, the
// engine keeps running.
void moveAsAddress(PatchedLink& h) {
  // The connections' switch is on, as the user's start leaves it.
  h.a.state->setEngineEnabled(true);
  h.a.m.newLines("RuntimeAudit");
  h.a.m.newLines("Bridge");
  h.a.m.interfaces->records = std::vector{ipv4Record("lo", "127.0.0.4", "255.0.0.0")};
  h.a.state->handleNetworkChange();
  ASSERT_TRUE(h.a.state->selectedNetworkInterface());
  EXPECT_TRUE(h.a.m.logged("Bridge", "Network changed; restarting UDP on " +
                                         h.a.state->selectedNetworkInterface()->displayName() + "..."))
      << ::testing::PrintToString(h.a.m.newLines("Bridge"));
  bool audioKept = false;
  for (const auto& line : h.a.m.newLines("RuntimeAudit")) {
    if (line.starts_with("event=engine-disconnect ")) audioKept = line.ends_with("preserveAudio=true");
  }
  EXPECT_TRUE(audioKept) << "no engine stop";
}

void sleepAndWakeA(PatchedLink& h) {
  h.a.m.newLines("RuntimeAudit");
  h.a.state->handleSystemWillSleep();
  h.a.state->handleSystemDidWake();
  const auto audit = h.a.m.newLines("RuntimeAudit");
  EXPECT_TRUE(std::any_of(audit.begin(), audit.end(), [](const std::string& line) {
    return line.starts_with("event=engine-start ") && line.ends_with("preserveAudio=false");
  })) << ::testing::PrintToString(audit);
}

// The patched link on engines the connect cycle started on the stepped
// devices, while A's devices and network change under it: A In unplugged
// and back under a new ID, moved to 44.1 kHz by its device, A's pinned
// address moved, a sleep and wake. No row disconnects; each side keeps
// running what the change did not touch.
TEST(PatchedLinkTest, DevicesAndNetworkChangeUnderThePatchedLink) {
  PatchedLink h;
  h.connectLive();
  patchBothWays(h);
  h.settle();
  auto& engineA = PatchedLink::engine(h.a);
  const auto aIn = h.a.state->selectedInputDeviceID();
  const auto aOut = h.a.state->selectedOutputDeviceID();
  ASSERT_TRUE(aIn && aOut);
  ASSERT_TRUE(engineA.isRunning());
  EXPECT_EQ(engineA.currentInputDeviceID(), aIn);
  EXPECT_EQ(engineA.currentOutputDeviceID(), aOut);
  const uint32_t fromA = PatchedLink::streamOf(h.a);
  const auto bPlays = [&] {
    for (size_t out = 1; out <= 8; ++out) {
      EXPECT_EQ(PatchedLink::output(h.b, out), (std::vector<Route>{{fromA, int(out), 1.0f, true}})) << out;
    }
  };
  bPlays();

  {
    SCOPED_TRACE("A In unplugged");
    unplugAIn(h, *aIn);
    ASSERT_FALSE(::testing::Test::HasFatalFailure());
    EXPECT_FALSE(engineA.currentInputDeviceID());
    EXPECT_EQ(engineA.currentOutputDeviceID(), aOut) << "A Out keeps playing B";
    EXPECT_TRUE(h.bothConnected());
  }

  uint32_t back = 0;
  {
    SCOPED_TRACE("A In back under a new ID");
    returnAIn(h, back);
    ASSERT_FALSE(::testing::Test::HasFatalFailure());
    ASSERT_NE(back, *aIn);
    EXPECT_FALSE(engineA.currentInputDeviceID()) << "an unplugged side waits for the user's choice";
    chooseAIn(h, back);
    EXPECT_EQ(engineA.currentInputDeviceID(), back);
    EXPECT_EQ(engineA.currentOutputDeviceID(), aOut);
    h.settle();
    EXPECT_EQ(PatchedLink::session(h.a).sendMap[0], 1) << "the patches still name A In by its UID";
    EXPECT_TRUE(h.bothConnected());
  }

  {
    SCOPED_TRACE("A In moved to 44.1 kHz by its device");
    moveAInTo44100(h, back);
    ASSERT_FALSE(::testing::Test::HasFatalFailure());
    EXPECT_EQ(rawValue(h.a.state->outgoingSampleRate()), 44100);
    EXPECT_TRUE(h.bothConnected());
  }

  {
    SCOPED_TRACE("A's pinned address moved");
    moveAsAddress(h);
    ASSERT_FALSE(::testing::Test::HasFatalFailure());
    EXPECT_TRUE(engineA.isRunning());
    EXPECT_EQ(engineA.currentInputDeviceID(), back);
    EXPECT_EQ(engineA.currentOutputDeviceID(), aOut);
  }

  {
    SCOPED_TRACE("a sleep and wake");
    sleepAndWakeA(h);
    EXPECT_TRUE(engineA.isRunning()) << "the engine started afresh";
    EXPECT_EQ(engineA.currentInputDeviceID(), back);
    EXPECT_EQ(engineA.currentOutputDeviceID(), aOut);
  }
}

// What one output channel should carry: tone index (0 for f1) to its gain
// against the input, in dB.
using Tones = std::map<size_t, double>;

struct Hearing {
  double toleranceDb = 0.05;
  double toleranceHz = 0.01;
  // The level every tone a channel should not carry stays below.
  double othersBelowDbfs = -100;
  // None where a stage asks only for frequency and level.
  std::optional<double> minimumSnrDb = 85;
  // Stretches heard before the last one may fail (see kAfterRestart).
  int tries = 1;
};

// After an input or engine restart the receiver re-anchors its playout, and
// a quarter of a second later skips what it holds above its target. The
// control plane's own timers (handshake resends, the peer's re-keying) may
// reset it again a little later on audio time when the machine is busy, so
// such a stage listens until one stretch is clean, within a bound (`tries`).
// Each tone keeps its level and its frequency within the correction's
// +-3000 ppm (3 Hz below 1 kHz); a measure taken across a restart or a
// skip spreads a tone into its neighbours, down to -40 dBFS.
constexpr Hearing kAfterRestart{
    .toleranceDb = 0.2, .toleranceHz = 3.0, .othersBelowDbfs = -40, .minimumSnrDb = std::nullopt, .tries = 8};

// Each expected tone at its gain and frequency; every other tone below the
// floor; the rest of the channel at least the SNR under the expected
// tones. A channel expecting nothing reads below -100 dBFS.
void expectTones(const std::vector<float>& played, const Tones& expected, const Hearing& hearing) {
  const ToneMeter meter;
  ASSERT_GE(played.size(), 2 * meter.window);
  const double input = 20 * std::log10(PatchedLink::kToneAmplitude);
  std::vector<double> carried;
  for (size_t k = 0; k < PatchedLink::kToneHz.size(); ++k) {
    SCOPED_TRACE("f" + std::to_string(k + 1));
    const double hz = PatchedLink::kToneHz[k];
    if (const auto tone = expected.find(k); tone != expected.end()) {
      // Read where the tone is: a tone a few ppm off its bin reads low on it.
      const double heardHz = meter.frequency(played, hz);
      EXPECT_NEAR(heardHz, hz, hearing.toleranceHz);
      EXPECT_NEAR(meter.levelDb(played, heardHz) - input, tone->second, hearing.toleranceDb);
      carried.push_back(hz);
    } else {
      EXPECT_LT(meter.levelDb(played, hz), hearing.othersBelowDbfs);
    }
  }
  if (carried.empty()) {
    EXPECT_LT(meter.rmsDb(played), -100);
  } else if (hearing.minimumSnrDb) {
    EXPECT_GE(meter.snrDb(played, carried), *hearing.minimumSnrDb);
  }
}

void expectOutputs(const std::vector<std::vector<float>>& played, const std::array<Tones, 8>& expected,
                   const std::string& name, const Hearing& hearing) {
  for (size_t out = 1; out <= 8; ++out) {
    SCOPED_TRACE(name + " " + std::to_string(out));
    expectTones(played[out - 1], expected[out - 1], hearing);
  }
}

// Settles, then hears both outputs; no datagram of either lane may go
// astray while they are heard.
void hear(PatchedLinkSound& h, const std::array<Tones, 8>& expectedB, const std::array<Tones, 8>& expectedA,
          const Hearing& hearing) {
  // An edit's 50 ms debounce can be restarted by other work while it
  // runs down: a few steps of it.
  for (int i = 0; i < 4; ++i) h.settle();
  h.run(0.3);
  for (int attempt = 1;; ++attempt) {
    const int lost = h.towardsB.rebases + h.towardsA.rebases;
    const auto heard = h.listen(0.2);
    const auto check = [&] {
      expectOutputs(heard.b, expectedB, "B Out", hearing);
      expectOutputs(heard.a, expectedA, "A Out", hearing);
      EXPECT_EQ(h.towardsB.rebases + h.towardsA.rebases, lost) << "datagrams went astray while heard";
      EXPECT_EQ(h.towardsB.untapped + h.towardsA.untapped, 0) << "audio taken that no tap saw sent";
    };
    if (attempt >= hearing.tries) {
      check();
      return;
    }
    ::testing::TestPartResultArray failures;
    {
      const ::testing::ScopedFakeTestPartResultReporter quiet(
          ::testing::ScopedFakeTestPartResultReporter::INTERCEPT_ONLY_CURRENT_THREAD, &failures);
      check();
    }
    if (failures.size() == 0) return;
  }
}

#if defined(__SANITIZE_THREAD__)
// Ten times slower under ThreadSanitizer: the run stops after the first
// edit and the removal, which cross every thread the rest does.
constexpr bool kShortened = true;
#else
constexpr bool kShortened = false;
#endif

// The same run heard: tones f1-f4 into A In 1-4 and f5 into B In 1, every
// device stepped, B Out and A Out measured once each change has settled
// (its debounce, then the playout's crossfade or restart).
TEST(PatchedLinkTest, AudioFlowsAlongThePatches) {
  PatchedLinkSound h;
  h.connectLive();
  patchBothWays(h);
  std::array<Tones, 8> bOut = {Tones{{0, 0.0}}, Tones{{1, 0.0}}, Tones{{2, 0.0}}, Tones{{3, 0.0}}};
  const std::array<Tones, 8> aOut = {Tones{{4, 0.0}}};
  const std::array<Tones, 8> silence = {};
  {
    SCOPED_TRACE("Auto Patch 1:1 both ways");
    hear(h, bOut, aOut, {});
  }

  // What B Out carries after each of kUserEdits.
  const std::function<void()> expect[] = {
      [&] { bOut[0][2] = 0.0; },
      [&] { bOut[0][0] = -6.02; },
      [&] { bOut[1][1] = -12.04; },
      [&] {
        bOut[2] = {{3, 0.0}};
        bOut[0] = {{0, -6.02}, {3, 0.0}};
      },
  };
  for (size_t i = 0; i < (kShortened ? 1 : std::size(kUserEdits)); ++i) {
    SCOPED_TRACE(kUserEdits[i].what);
    kUserEdits[i].apply(h);
    expect[i]();
    hear(h, bOut, aOut, {});
    EXPECT_TRUE(h.bothConnected());
  }

  const auto aIn = h.a.state->selectedInputDeviceID();
  ASSERT_TRUE(aIn);
  {
    SCOPED_TRACE("A In removed");
    unplugAIn(h, *aIn);
    ASSERT_FALSE(::testing::Test::HasFatalFailure());
    hear(h, silence, aOut, {});
    EXPECT_TRUE(h.bothConnected());
  }
  if (kShortened) return;

  uint32_t back = 0;
  {
    SCOPED_TRACE("A In back under a new ID");
    returnAIn(h, back);
    ASSERT_FALSE(::testing::Test::HasFatalFailure());
    chooseAIn(h, back);
    hear(h, bOut, aOut, kAfterRestart);
  }

  {
    SCOPED_TRACE("A In moved to 44.1 kHz by its device");
    moveAInTo44100(h, back);
    ASSERT_FALSE(::testing::Test::HasFatalFailure());
    // The engine restarts the input on its own restart thread.
    ASSERT_TRUE(h.logs(h.a, "HAL AudioUnit input restarted: 8 in; output preserved"));
    ASSERT_TRUE(h.runUntil([&] { return PatchedLink::engine(h.a).currentInputSampleRate() == 44100; }));
    // The tones come back; their level and frequency after the edits are
    // left to RateChangeKeepsTheTonesLevelAndFrequency (see there).
    EXPECT_TRUE(h.awaitTone(h.b, 1, 0) && h.awaitTone(h.b, 2, 1) && h.awaitTone(h.b, 3, 3))
        << "B Out hears A's tones again";
  }

  {
    SCOPED_TRACE("a sleep and wake");
    sleepAndWakeA(h);
    ASSERT_TRUE(h.awaitTone(h.b, 2, 1)) << "B Out 2 hears A's f2 again";
    ASSERT_TRUE(h.awaitTone(h.a, 1, 4)) << "A Out 1 hears B's f5 again";
    hear(h, bOut, aOut, kAfterRestart);
  }

  {
    // B's row names A by its old address, on B's own network: B takes A's
    // greeting from the new one (first reported as an unconfigured source)
    // but keeps answering at the row's address, so the link stays down until
    // B's user points the row there.
    SCOPED_TRACE("A's pinned address moved");
    moveAsAddress(h);
    ASSERT_FALSE(::testing::Test::HasFatalFailure());
    h.run(0.2);
    EXPECT_TRUE(h.logs(h.b, "Audio packets from unconfigured source 127.0.0.4:" + std::to_string(h.port) +
                                " — add a Connection row to receive"))
        << ::testing::PrintToString(h.b.m.newLines("Bridge"));
    auto rows = h.b.state->connections();
    rows.at(0).host = "127.0.0.4";
    h.b.state->setConnections(rows);
    ASSERT_TRUE(h.awaitTone(h.b, 2, 1)) << "B Out 2 hears A's f2 again";
    ASSERT_TRUE(h.awaitTone(h.a, 1, 4)) << "A Out 1 hears B's f5 again";
    hear(h, bOut, aOut, kAfterRestart);
    EXPECT_TRUE(PatchedLink::engine(h.a).isRunning());
  }
}

// A In moved to 44.1 kHz under the freshly patched link: B Out keeps each
// tone's frequency and level. A's engine restarts its input on its own
// thread while A's state applies the sessions for the new rate, so the two
// race; on a loaded machine either may come first.
TEST(PatchedLinkTest, RateChangeKeepsTheTonesLevelAndFrequency) {
  PatchedLinkSound h;
  h.connectLive();
  patchBothWays(h);
  const std::array<Tones, 8> bOut = {Tones{{0, 0.0}}, Tones{{1, 0.0}}, Tones{{2, 0.0}}, Tones{{3, 0.0}}};
  const std::array<Tones, 8> aOut = {Tones{{4, 0.0}}};
  const auto aIn = h.a.state->selectedInputDeviceID();
  ASSERT_TRUE(aIn);
  for (int i = 0; i < 4; ++i) h.settle();
  moveAInTo44100(h, *aIn);
  ASSERT_FALSE(::testing::Test::HasFatalFailure());
  ASSERT_TRUE(h.logs(h.a, "HAL AudioUnit input restarted: 8 in; output preserved"));
  ASSERT_TRUE(h.awaitTone(h.b, 2, 1)) << "B Out 2 hears A's f2 again";
  hear(h, bOut, aOut, kAfterRestart);
}

}  // namespace
}  // namespace ardvex::app::test
