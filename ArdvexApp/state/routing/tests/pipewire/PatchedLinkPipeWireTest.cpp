// The patched link on a private PipeWire server: two studios' states run
// their engines on null devices of one graph, "A In"/"A Out" and "B In"/
// "B Out" (8 channels, 48 kHz), and talk over real transports on this
// machine. Test writers play f1-f4 into A In 1-4 and f5 into B In 1; test
// readers record the sinks' monitors. The graph paces everything: each
// check waits, within a generous bound, for its condition.

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>
#include <map>
#include <memory>
#include <numbers>
#include <optional>
#include <string>
#include <vector>

#include "ArdvexApp/state/control/tests/TwoStateHarness.h"
#include "ArdvexApp/state/routing/tests/PatchedLink.h"
#include "ArdvexApp/state/routing/tests/ToneMeter.h"
#include "ArdvexCore/devices/CoreAudioDeviceScanner.h"
#include "platform/audio/AudioHardware.h"
#include "testsupport/PipeWireTestNodes.h"
#include "testsupport/PrivatePipeWire.h"

namespace ardvex::app::test {
namespace {

using ardvex::test::NodeMaker;
using ardvex::test::PrivatePipeWire;
using ardvex::test::runToEnd;
using ardvex::test::TestFilter;
using ardvex::test::TestPlaybackStream;
using ardvex::test::TestSines;

constexpr uint32_t kChannels = 8;

// A null device of the graph: its node.name (the device's UID) and its
// description (the device's name).
struct NullDevice {
  const char* node;
  const char* name;
  bool source;
};
constexpr NullDevice kAIn{"ardvex-link-a-in", "A In", true};
constexpr NullDevice kAOut{"ardvex-link-a-out", "A Out", false};
constexpr NullDevice kBIn{"ardvex-link-b-in", "B In", true};
constexpr NullDevice kBOut{"ardvex-link-b-out", "B Out", false};

std::string port(const NullDevice& device, uint32_t channel) {
  return std::string(device.node) + (device.source ? ":input_AUX" : ":monitor_AUX") + std::to_string(channel);
}

void forceGraphRate(int rate) {
  ASSERT_EQ(runToEnd({"pw-metadata", "-n", "settings", "0", "clock.force-rate", std::to_string(rate)}), 0);
}

// The tone each output should carry (0 for f1), at the input's level;
// none: silence.
using Carried = std::array<std::optional<size_t>, kChannels>;

// What holds on this graph run after run. For tens of seconds after a
// start the receivers' drift correction steers its ratio up to its
// +-3000 ppm limit (the graph's quanta of 1024 frames bring 5 ms packets
// in bursts), so a tone is read where it is: its frequency within 4 Hz, its
// level by the channel's power within 0.5 dB. Crosstalk is read through a
// Hann window, which keeps a tone a few Hz off its bin out of the others'
// bins; every other tone stays 60 dB down and a silent output below
// -80 dBFS. The fake run's 85 dB SNR is not kept, and a stretch is heard
// again when it fails: a graph under load drops a quantum now and then,
// which the receivers conceal.
constexpr double kLevelToleranceDb = 0.5;
constexpr double kFrequencyToleranceHz = 4.0;
constexpr double kOthersBelowDbfs = -60;
constexpr double kSilenceBelowDbfs = -80;
constexpr int kLooks = 8;
#if defined(__SANITIZE_THREAD__)
// Ten times slower under ThreadSanitizer, the engines miss the graph's
// pace now and then for longer than a stretch, and the session manager's
// answer to exclusive access misses the layer's 1 s bound on a loaded
// machine: there the run checks that each tone comes through, leaves how
// clean it comes to the other builds, and skips exclusive access. Every
// thread and hand-over of the device run is still crossed.
constexpr bool kUnderThreadSanitizer = true;
#else
constexpr bool kUnderThreadSanitizer = false;
#endif
// How long the session manager may take to link a stream on a loaded
// machine.
constexpr std::chrono::seconds kSessionManagerBound{30};

// The meter's window of `samples` under a Hann window, scaled so that a
// tone on a bin keeps its level.
std::vector<float> hann(const std::vector<float>& samples, const ToneMeter& meter) {
  std::vector<float> windowed(meter.window);
  for (size_t n = 0; n < meter.window; ++n) {
    const double w = 1 - std::cos(2 * std::numbers::pi * double(n) / double(meter.window));
    windowed[n] = float(samples[n] * w);
  }
  return windowed;
}

// What is wrong with one side's outputs against what they should carry,
// one line per fault; empty when nothing is.
std::vector<std::string> faults(const std::vector<std::vector<float>>& played, const ToneMeter& meter,
                                const Carried& expected, const std::string& name) {
  if (played.size() != kChannels) return {name + " was not heard"};
  std::vector<std::string> found;
  const auto check = [&](bool holds, size_t out, const std::string& what, double value) {
    if (!holds) found.push_back(name + " " + std::to_string(out + 1) + ": " + what + " " + std::to_string(value));
  };
  const double input = 20 * std::log10(PatchedLink::kToneAmplitude);
  for (size_t out = 0; out < kChannels; ++out) {
    if (!expected[out]) {
      const double level = meter.rmsDb(played[out]);
      check(level < kSilenceBelowDbfs, out, "not silent, dBFS", level);
      continue;
    }
    const double hz = PatchedLink::kToneHz[*expected[out]];
    const double heardHz = meter.frequency(played[out], hz);
    check(std::abs(heardHz - hz) <= kFrequencyToleranceHz, out, "f" + std::to_string(*expected[out] + 1) + " at Hz",
          heardHz);
    const double level = meter.rmsDb(played[out]) - input;
    check(std::abs(level) <= kLevelToleranceDb, out, "level off by dB", level);
    const auto windowed = hann(played[out], meter);
    for (size_t k = 0; k < PatchedLink::kToneHz.size(); ++k) {
      if (k == *expected[out]) continue;
      const double other = meter.levelDb(windowed, PatchedLink::kToneHz[k]);
      check(other < kOthersBelowDbfs, out, "carries f" + std::to_string(k + 1) + " at dBFS", other);
    }
  }
  return found;
}

// The four null devices, the test's writers and readers linked to them,
// and the two studios' states, which list the devices from the graph.
class PipeWireStudios {
 public:
  PipeWireStudios(PrivatePipeWire& server, NodeMaker& maker) : server_(server), maker_(maker) {
    for (const NullDevice* device : {&kAIn, &kAOut, &kBIn, &kBOut}) make(*device);
    for (const NullDevice* device : {&kAIn, &kAOut, &kBIn, &kBOut}) {
      ids_[device] = server_.waitForDevice(device->node, device->source, kChannels);
      if (ids_[device] == audio::kAudioDeviceUnknown) {
        ADD_FAILURE() << device->name << " did not appear";
        return;
      }
    }
    const std::vector<double> aHz(PatchedLink::kToneHz.begin(), PatchedLink::kToneHz.begin() + 4);
    aTones_ = std::make_unique<TestFilter>(maker_, "ardvex-link-a-tones", TestFilter::Kind::sineWriter, 4, nullptr, 0,
                                           TestSines{aHz, PatchedLink::kToneAmplitude});
    bTones_ = std::make_unique<TestFilter>(maker_, "ardvex-link-b-tones", TestFilter::Kind::sineWriter, 1, nullptr, 0,
                                           TestSines{{PatchedLink::kToneHz[4]}, PatchedLink::kToneAmplitude});
    // A second of room: the longest stretch heard in one go is a fraction.
    aHeard_ = std::make_unique<TestFilter>(maker_, "ardvex-link-a-heard", TestFilter::Kind::reader, kChannels, nullptr,
                                           48000);
    bHeard_ = std::make_unique<TestFilter>(maker_, "ardvex-link-b-heard", TestFilter::Kind::reader, kChannels, nullptr,
                                           48000);
    linkTones(kAIn);
    linkTones(kBIn);
    for (uint32_t c = 0; c < kChannels; ++c) {
      link(port(kAOut, c), "ardvex-link-a-heard:in_" + std::to_string(c + 1));
      link(port(kBOut, c), "ardvex-link-b-heard:in_" + std::to_string(c + 1));
    }
    states = std::make_unique<TwoStateHarness>();
    PatchedLink::chooseStudioDevices(states->a, ids_[&kAIn], ids_[&kAOut]);
    PatchedLink::chooseStudioDevices(states->b, ids_[&kBIn], ids_[&kBOut]);
  }
  // The states go before the devices their engines run on.
  ~PipeWireStudios() {
    states.reset();
    aTones_.reset();
    bTones_.reset();
    aHeard_.reset();
    bHeard_.reset();
    for (const NullDevice* device : {&kAIn, &kAOut, &kBIn, &kBOut}) runToEnd({"pw-cli", "destroy", device->node});
    for (const std::string& node : extraNodes_) runToEnd({"pw-cli", "destroy", node});
  }
  PipeWireStudios(const PipeWireStudios&) = delete;
  PipeWireStudios& operator=(const PipeWireStudios&) = delete;

  audio::AudioDeviceID id(const NullDevice& device) { return ids_[&device]; }

  // A null device made anew, under the same node.name, and the writer's
  // ports linked to it again where it is a source: its new ID.
  audio::AudioDeviceID remake(const NullDevice& device) {
    make(device);
    ids_[&device] = server_.waitForDevice(device.node, device.source, kChannels);
    if (ids_[&device] != audio::kAudioDeviceUnknown && device.source) linkTones(device);
    return ids_[&device];
  }
  // A null sink beside the studios' devices, gone with them.
  void extraSink(const std::string& node) {
    maker_.nullDevice(node, "Audio/Sink", 2);
    extraNodes_.push_back(node);
    maker_.sync();
  }

  // Both rows connected, each engine started on its studio's devices.
  void connect() {
    states->startBoth();
    ASSERT_TRUE(states->runUntil([&] { return states->bothConnected(); }, 10000))
        << ::testing::PrintToString(states->a.m.lines("Bridge"));
    for (StudioSide* side : {&states->a, &states->b}) {
      const std::string prefix = side == &states->a ? "A" : "B";
      EXPECT_TRUE(side->m.logged("Bridge", "Real PCM audio enabled: capture " + prefix + " In -> playback " + prefix +
                                               " Out"))
          << ::testing::PrintToString(side->m.lines("Bridge"));
    }
  }
  void patchBothWays() {
    for (StudioSide* side : {&states->a, &states->b}) {
      side->state->autoPatchTransmitOneToOne(side->rowID(), 1, 8);
      side->state->autoPatchReceiveOneToOne(side->rowID(), 1, 8);
    }
    states->settle();
  }

  // What both sinks played over the next `seconds`, one vector per
  // channel (empty where the graph did not run that long within its
  // bound), and a meter at the rate they were played at.
  struct Heard {
    std::vector<std::vector<float>> a;
    std::vector<std::vector<float>> b;
    ToneMeter meter;
  };
  Heard listen(double seconds) {
    states->deliver();
    aHeard_->rewind();
    bHeard_->rewind();
    // The rate the graph ran at last (none yet: its default).
    const auto frames = [&](TestFilter& reader) { return size_t(seconds * (reader.rate() ? reader.rate() : 48000)); };
    Heard heard;
    heard.a = aHeard_->take(frames(*aHeard_));
    heard.b = bHeard_->take(frames(*bHeard_));
    const double rate = bHeard_->rate();
    heard.meter.rate = rate;
    heard.meter.window = size_t(rate / 10);  // every multiple of 10 Hz on a bin
    states->deliver();
    return heard;
  }

  // Listens until `side`'s output `out` (1-based) carries tone `tone` (0
  // for f1) above -40 dBFS or falls below -80 dBFS (`silent`); at most
  // about 30 s of the graph's time.
  bool await(StudioSide& side, size_t out, size_t tone, bool silent = false) {
    for (int look = 0; look < 120; ++look) {
      const auto heard = listen(0.25);
      const auto& played = &side == &states->a ? heard.a : heard.b;
      if (played.empty()) return false;
      const double level = heard.meter.levelDb(played[out - 1], PatchedLink::kToneHz[tone]);
      if (silent ? level < -80 : level > -40) return true;
    }
    return false;
  }
  // Both outputs heard against what they should carry, once the tones
  // have come through and the receivers have settled on them.
  void expectHeard(const Carried& expectedB, const Carried& expectedA) {
    for (size_t out = 1; out <= kChannels; ++out) {
      if (expectedB[out - 1]) {
        ASSERT_TRUE(await(states->b, out, *expectedB[out - 1]))
            << "B Out " << out << " is silent\n"
            << ::testing::PrintToString(states->a.m.lines("Bridge"))
            << ::testing::PrintToString(states->b.m.lines("Bridge")) << "\n"
            << engines();
      }
      if (expectedA[out - 1]) {
        ASSERT_TRUE(await(states->a, out, *expectedA[out - 1]))
            << "A Out " << out << " is silent\n"
            << ::testing::PrintToString(states->b.m.lines("Bridge"))
            << ::testing::PrintToString(states->a.m.lines("Bridge")) << "\n"
            << engines();
      }
    }
    if (kUnderThreadSanitizer) return;
    // A quantum the loaded graph drops now and then spoils the stretch it
    // falls in: a few stretches are heard, and one must be clean.
    std::vector<std::string> found;
    for (int look = 0; look < kLooks; ++look) {
      const auto heard = listen(0.25);
      found = faults(heard.b, heard.meter, expectedB, "B Out");
      for (auto& fault : faults(heard.a, heard.meter, expectedA, "A Out")) found.push_back(std::move(fault));
      if (found.empty()) return;
    }
    ADD_FAILURE() << "no clean stretch in " << kLooks << "; the last:\n" << ::testing::PrintToString(found);
  }

  std::unique_ptr<TwoStateHarness> states;

 private:
  // Both engines' latest diagnostics, for a failure to say where the sound
  // stopped: sent, received, played or concealed.
  std::string engines() {
    std::string text;
    for (StudioSide* side : {&states->a, &states->b}) {
      nlohmann::ordered_json json;
      to_json(json, side->state->audioDiagnostics());
      text += (side == &states->a ? "A engine: " : "B engine: ") + json.dump() + "\n";
    }
    return text;
  }

  void make(const NullDevice& device) {
    maker_.nullDevice(device.node, device.source ? "Audio/Source/Virtual" : "Audio/Sink", int(kChannels), device.name);
    maker_.sync();
  }
  void linkTones(const NullDevice& source) {
    const bool a = &source == &kAIn;
    for (uint32_t c = 0; c < (a ? 4u : 1u); ++c) {
      link(std::string(a ? "ardvex-link-a-tones" : "ardvex-link-b-tones") + ":out_" + std::to_string(c + 1),
           port(source, c));
    }
  }
  static void link(const std::string& from, const std::string& to) {
    EXPECT_EQ(runToEnd({"pw-link", from, to}), 0) << from << " -> " << to;
  }

  PrivatePipeWire& server_;
  NodeMaker& maker_;
  std::map<const NullDevice*, audio::AudioDeviceID> ids_;
  std::vector<std::string> extraNodes_;
  std::unique_ptr<TestFilter> aTones_;
  std::unique_ptr<TestFilter> bTones_;
  std::unique_ptr<TestFilter> aHeard_;
  std::unique_ptr<TestFilter> bHeard_;
};

class PatchedLinkPipeWireTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { server_ = new PrivatePipeWire; }
  static void TearDownTestSuite() {
    delete server_;
    server_ = nullptr;
  }
  void SetUp() override {
    if (!server_->skipReason().empty()) GTEST_SKIP() << "No private PipeWire: " << server_->skipReason();
    ASSERT_TRUE(maker_.ok());
    studios_ = std::make_unique<PipeWireStudios>(*server_, maker_);
    ASSERT_FALSE(HasFailure());
    studios_->connect();
    ASSERT_FALSE(HasFatalFailure());
    studios_->patchBothWays();
  }
  void TearDown() override {
    studios_.reset();
    // The graph back at its own rate for the next test.
    if (server_->skipReason().empty()) runToEnd({"pw-metadata", "-n", "settings", "0", "clock.force-rate", "0"});
  }

  static PrivatePipeWire* server_;
  NodeMaker maker_;
  std::unique_ptr<PipeWireStudios> studios_;
};
PrivatePipeWire* PatchedLinkPipeWireTest::server_ = nullptr;

constexpr Carried kBOutPatched = {0, 1, 2, 3};
constexpr Carried kAOutPatched = {4};

// The runtime audit lines of `side` that start with `prefix`.
std::vector<std::string> auditLines(StudioSide& side, const std::string& prefix) {
  std::vector<std::string> found;
  for (const auto& line : side.m.lines("RuntimeAudit")) {
    if (line.starts_with(prefix)) found.push_back(line);
  }
  return found;
}

// After Auto Patch 1:1 both ways the tones cross the graph: B Out n
// carries fn, A Out 1 carries f5. A In's node then goes and comes back
// under its node.name; later the graph is forced to 44.1 kHz and a rate
// written through A's choice reads back.
TEST_F(PatchedLinkPipeWireTest, TonesFollowTheDeviceThroughRemovalAndTheGraphRate) {
  auto& h = *studios_->states;
  {
    SCOPED_TRACE("Auto Patch 1:1 both ways");
    studios_->expectHeard(kBOutPatched, kAOutPatched);
    if (HasFatalFailure()) return;
  }

  const audio::AudioDeviceID aIn = studios_->id(kAIn);
  const audio::AudioDeviceID aOut = studios_->id(kAOut);
  {
    SCOPED_TRACE("A In's node destroyed");
    ASSERT_EQ(runToEnd({"pw-cli", "destroy", kAIn.node}), 0);
    ASSERT_TRUE(h.logs(h.a, "Transmit capture device unplugged — select a device to resume"))
        << ::testing::PrintToString(h.a.m.lines("Bridge"));
    EXPECT_EQ(auditLines(h.a, "event=capture-device-unplugged "),
              std::vector<std::string>{"event=capture-device-unplugged device=none receivePlayback=preserved "
                                       "routeUpdate=true connection=preserved"});
    EXPECT_FALSE(PatchedLink::engine(h.a).currentInputDeviceID());
    EXPECT_EQ(PatchedLink::engine(h.a).currentOutputDeviceID(), aOut) << "A Out keeps playing B";
    EXPECT_TRUE(studios_->await(h.b, 1, 0, true)) << "B Out falls silent";
    EXPECT_TRUE(studios_->await(h.a, 1, 4)) << "A Out keeps f5";
    EXPECT_TRUE(h.bothConnected());
  }

  {
    SCOPED_TRACE("A In's node made again under its node.name");
    const audio::AudioDeviceID back = studios_->remake(kAIn);
    ASSERT_NE(back, audio::kAudioDeviceUnknown);
    ASSERT_NE(back, aIn);
    ASSERT_TRUE(h.runUntil([&] { return h.a.state->selectedInputDeviceID() == back; }, 10000))
        << "the selection follows the device by its UID";
    EXPECT_FALSE(PatchedLink::engine(h.a).currentInputDeviceID()) << "an unplugged side waits for the user's choice";
    h.a.state->selectAudioDevice(back, false);
    EXPECT_EQ(h.a.state->statusText(), "Transmit capture device set to A In; receive playback preserved");
    EXPECT_EQ(PatchedLink::engine(h.a).currentInputDeviceID(), back);
    h.settle();
    studios_->expectHeard(kBOutPatched, kAOutPatched);
    if (HasFatalFailure()) return;
    EXPECT_TRUE(h.bothConnected());
  }

  {
    SCOPED_TRACE("the graph forced to 44.1 kHz");
    forceGraphRate(44100);
    for (StudioSide* side : {&h.a, &h.b}) {
      SCOPED_TRACE(side->name);
      ASSERT_TRUE(h.runUntil(
          [&] {
            return rawValue(side->state->outgoingSampleRate()) == 44100 &&
                   rawValue(side->state->incomingSampleRate()) == 44100;
          },
          10000))
          << "both sides follow";
      EXPECT_TRUE(side->m.logged("Bridge", "Device sample rate changed externally to 44.1 kHz; adopted"));
    }
    // Every notification the change made has been handled once both
    // engines restarted their units at the new rate and the graph answered
    // a round trip.
    for (StudioSide* side : {&h.a, &h.b}) {
      ASSERT_TRUE(h.runUntil(
          [&] {
            return PatchedLink::engine(*side).currentInputSampleRate() == 44100 &&
                   PatchedLink::engine(*side).currentOutputSampleRate() == 44100;
          },
          10000))
          << ::testing::PrintToString(side->m.newLines("Bridge"));
    }
    server_->hardware().sync();
    h.runFor(50);
    const std::map<StudioSide*, std::vector<audio::AudioDeviceID>> used = {{&h.a, {*h.a.state->selectedInputDeviceID(), aOut}},
                                                                           {&h.b, {studios_->id(kBIn), studios_->id(kBOut)}}};
    for (const auto& [side, devices] : used) {
      SCOPED_TRACE(side->name);
      std::vector<std::string> expected;
      for (const auto device : devices) {
        expected.push_back("event=external-sample-rate-follow device=" + std::to_string(device) +
                           " rate=44100 shared=false");
      }
      auto records = auditLines(*side, "event=external-sample-rate-follow ");
      std::sort(records.begin(), records.end());
      std::sort(expected.begin(), expected.end());
      EXPECT_EQ(records, expected) << "one record per device the side uses";
    }
    // Both directions carry the tones again; how clean they come is left
    // to TonesStayCleanAtTheGraphsNewRate.
    EXPECT_TRUE(studios_->await(h.b, 1, 0)) << "B Out 1 hears A's f1 again";
    EXPECT_TRUE(studios_->await(h.a, 1, 4)) << "A Out 1 hears B's f5 again";
    EXPECT_TRUE(h.bothConnected());
  }

  {
    SCOPED_TRACE("A chooses 48 kHz for its capture: the rate write reads back");
    h.a.m.newLines("Bridge");
    h.a.state->selectDeviceSampleRate(ConnectSampleRate::rate48000, false);
    EXPECT_EQ(h.a.state->statusText(), "Capture device sample rate set to 48 kHz; connections preserved");
    const auto lines = h.a.m.newLines("Bridge");
    EXPECT_TRUE(std::none_of(lines.begin(), lines.end(),
                             [](const std::string& line) { return line.find(" lacks ") != std::string::npos; }))
        << "no conversion: the device runs at the rate written\n"
        << ::testing::PrintToString(lines);
    double rate = 0;
    uint32_t size = sizeof rate;
    EXPECT_EQ(audio::getPropertyData(*h.a.state->selectedInputDeviceID(),
                                     audio::globalProperty(audio::AudioDeviceProperty::kNominalSampleRate), &size, &rate),
              audio::kAudioOK);
    EXPECT_EQ(rate, 48000);
    ASSERT_TRUE(h.runUntil([&] { return rawValue(h.b.state->outgoingSampleRate()) == 48000; }, 10000))
        << "the graph's one rate moves B's devices too";
    EXPECT_TRUE(h.bothConnected());
  }
}

// The graph moved to 44.1 kHz under the freshly patched link: both
// outputs keep their tones clean, no channel carrying another's tone.
TEST_F(PatchedLinkPipeWireTest, TonesStayCleanAtTheGraphsNewRate) {
  auto& h = *studios_->states;
  studios_->expectHeard(kBOutPatched, kAOutPatched);
  if (HasFatalFailure()) return;
  forceGraphRate(44100);
  for (StudioSide* side : {&h.a, &h.b}) {
    ASSERT_TRUE(h.runUntil(
        [&] {
          return PatchedLink::engine(*side).currentInputSampleRate() == 44100 &&
                 PatchedLink::engine(*side).currentOutputSampleRate() == 44100;
        },
        10000));
  }
  studios_->expectHeard(kBOutPatched, kAOutPatched);
}

// Exclusive access on B Out while B plays: a stream the session manager
// would link there stays unlinked, B Out keeps the tones; refused, with
// its alert, once a stream was linked to B Out first.
TEST_F(PatchedLinkPipeWireTest, ExclusiveAccessOnThePlayingSink) {
  if (kUnderThreadSanitizer) GTEST_SKIP() << "the session manager's answer misses its 1 s bound at this pace";
  auto& h = *studios_->states;
  studios_->extraSink("ardvex-link-free-sink");
  studios_->expectHeard(kBOutPatched, kAOutPatched);
  if (HasFatalFailure()) return;

  {
    SCOPED_TRACE("taken while B plays");
    h.b.state->setOpenExclusiveAccess(true);
    h.b.state->setOpenExclusiveAccess();
    EXPECT_EQ(h.b.state->statusText(), "Exclusive access acquired on B Out");
    {
      TestPlaybackStream later(maker_, "ardvex-link-later-stream", kBOut.node);
      // The session manager decides every waiting stream in one pass: once
      // a stream made after ours is linked elsewhere, ours has been decided.
      TestPlaybackStream marker(maker_, "ardvex-link-marker-stream", "ardvex-link-free-sink");
      ASSERT_TRUE(marker.waitLinked(kSessionManagerBound));
      EXPECT_FALSE(later.linked()) << "a held sink takes no stream of another program";
      studios_->expectHeard(kBOutPatched, kAOutPatched);
    }
    h.b.state->setOpenExclusiveAccess(false);
    h.b.state->setOpenExclusiveAccess();
    EXPECT_EQ(h.b.state->statusText(), "Exclusive access disabled");
    EXPECT_TRUE(h.b.m.logged("Bridge", "Exclusive access released on B Out"));
  }

  {
    SCOPED_TRACE("refused where a stream was linked first");
    TestPlaybackStream first(maker_, "ardvex-link-first-stream", kBOut.node);
    ASSERT_TRUE(first.waitLinked(kSessionManagerBound));
    h.b.m.ui->alerts.clear();
    h.b.state->setOpenExclusiveAccess(true);
    h.b.state->setOpenExclusiveAccess();
    const std::string refusal = "Couldn't set hog mode on playback device B Out: Unable to set hog mode: -16";
    EXPECT_EQ(h.b.state->statusText(), refusal);
    ASSERT_EQ(h.b.m.ui->alerts.size(), 1u);
    EXPECT_EQ(h.b.m.ui->alerts[0].title, "Exclusive Access");
    EXPECT_EQ(h.b.m.ui->alerts[0].message, refusal);
    EXPECT_FALSE(h.b.state->openExclusiveAccess()) << "the switch turns itself off";
    EXPECT_TRUE(studios_->await(h.b, 1, 0)) << "B keeps playing";
  }
}

// Where a sink's recording of one tone ends or begins, and how far any one
// sample steps from the one before it near there.
struct ToneEdge {
  std::optional<size_t> first;  // first frame above the floor
  std::optional<size_t> last;   // last frame above the floor
};
ToneEdge toneEdge(const std::vector<float>& samples) {
  constexpr float kFloor = 1e-4f;  // -80 dBFS
  ToneEdge edge;
  for (size_t n = 0; n < samples.size(); ++n) {
    if (std::abs(samples[n]) <= kFloor) continue;
    if (!edge.first) edge.first = n;
    edge.last = n;
  }
  return edge;
}
float largestStep(const std::vector<float>& samples, size_t around, size_t reach) {
  const size_t from = around > reach ? around - reach : 1;
  const size_t to = std::min(samples.size(), around + reach);
  float largest = 0;
  for (size_t n = std::max<size_t>(from, 1); n < to; ++n) largest = std::max(largest, std::abs(samples[n] - samples[n - 1]));
  return largest;
}

// B plays on System Default Output while the server's default sink moves
// from B Out to another sink under f1: the old sink falls silent before
// the new one sounds (both played at once for two quanta, the old one
// repeating its last buffers), and neither end clicks (the old stream was
// cut mid-waveform, the new one began mid-waveform). A click is a sample
// step larger than the tone's own largest step.
TEST_F(PatchedLinkPipeWireTest, FollowingTheDefaultSinkMovesTheToneWithoutAClick) {
  auto& h = *studios_->states;
  constexpr const char* kNext = "ardvex-link-b-next";
  studios_->extraSink(kNext);
  const audio::AudioDeviceID next = server_->waitForDevice(kNext, false, 2);
  ASSERT_NE(next, audio::kAudioDeviceUnknown);
  // Two seconds of each sink's first channel, from the same moment on.
  TestFilter oldHeard(maker_, "ardvex-link-b-old-heard", TestFilter::Kind::reader, 1, nullptr, 96000);
  TestFilter newHeard(maker_, "ardvex-link-b-new-heard", TestFilter::Kind::reader, 1, nullptr, 96000);
  ASSERT_EQ(runToEnd({"pw-link", port(kBOut, 0), "ardvex-link-b-old-heard:in_1"}), 0);
  ASSERT_EQ(runToEnd({"pw-link", std::string(kNext) + ":monitor_AUX0", "ardvex-link-b-new-heard:in_1"}), 0);
  const auto makeDefault = [&](const char* node, audio::AudioDeviceID id) {
    for (const char* key : {"default.configured.audio.sink", "default.audio.sink"}) {
      ASSERT_EQ(runToEnd({"pw-metadata", "0", key, std::string("{ \"name\": \"") + node + "\" }"}), 0);
    }
    ASSERT_TRUE(h.runUntil([&] { return devices::CoreAudioDeviceScanner::defaultOutputDeviceID() == id; }, 10000));
  };
  makeDefault(kBOut.node, studios_->id(kBOut));
  if (HasFatalFailure()) return;
  h.b.state->selectAudioDevice(devices::CoreAudioDeviceScanner::systemDefaultOutputDeviceID, true);
  ASSERT_EQ(PatchedLink::engine(h.b).currentOutputDeviceID(), studios_->id(kBOut)) << h.b.state->statusText();
  h.settle();
  ASSERT_TRUE(studios_->await(h.b, 1, 0)) << "B Out 1 carries f1 through System Default Output";

  oldHeard.rewind();
  newHeard.rewind();
  makeDefault(kNext, next);
  if (HasFatalFailure()) return;
  ASSERT_TRUE(h.runUntil([&] { return PatchedLink::engine(h.b).currentOutputDeviceID() == next; }, 10000))
      << ::testing::PrintToString(h.b.m.lines("Bridge"));
  EXPECT_TRUE(h.b.m.logged("Bridge", "System Default Output followed system change → device " + std::to_string(next)));
  h.settle();
  EXPECT_TRUE(h.bothConnected());
  const auto before = oldHeard.take(72000);
  const auto after = newHeard.take(72000);
  ASSERT_FALSE(before.empty());
  ASSERT_FALSE(after.empty());
  if (kUnderThreadSanitizer) return;

  const double rate = newHeard.rate() != 0 ? newHeard.rate() : 48000;
  const ToneEdge end = toneEdge(before[0]);
  const ToneEdge start = toneEdge(after[0]);
  ASSERT_TRUE(end.first && start.first) << "f1 is heard on both sinks";
  ASSERT_LT(*end.last + 1, before[0].size()) << "B Out falls silent within the recording";
  ASSERT_GT(*start.first, 0u) << "the new sink is silent before the move";
  const double endSeconds = double(oldHeard.recordedFromNanos()) * 1e-9 + double(*end.last + 1) / rate;
  const double startSeconds = double(newHeard.recordedFromNanos()) * 1e-9 + double(*start.first) / rate;
  // The two sinks run under drivers of their own: a cycle's time stamp is
  // its wake-up, a millisecond or so off the frames it carries.
  EXPECT_LE(endSeconds - startSeconds, 0.002) << "both sinks played f1 at once for " << (endSeconds - startSeconds) * 1e3
                                              << " ms";
  const double toneStep = PatchedLink::kToneAmplitude * 2 * std::sin(std::numbers::pi * PatchedLink::kToneHz[0] / rate);
  // 10 ms either side of each edge, the fades and what meets them: a
  // loaded graph conceals a dropped quantum now and then, which steps too
  // but has nothing to do with the move.
  const size_t reach = size_t(rate / 100);
  const float oldStep = largestStep(before[0], *end.last, reach);
  const float newStep = largestStep(after[0], *start.first, reach);
  EXPECT_LE(oldStep, 1.25 * toneStep) << "the old sink clicks as the tone leaves it";
  EXPECT_LE(newStep, 1.25 * toneStep) << "the new sink clicks as the tone arrives";
}

}  // namespace
}  // namespace ardvex::app::test
