// Facade and unit lifecycle of the device engine, on fake devices.
#include "ArdvexCore/devices/HALAudioEngine.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "ArdvexCore/devices/tests/HALAudioEngineTestSupport.h"
#include "ArdvexCore/engine/PCMBridgeError.h"

namespace ardvex::devices::test {
namespace {

using Step = UnitFault::Step;
using Strings = std::vector<std::string>;

// A new engine already answers with usable defaults: 480 frames at 48000 Hz is exactly the 10 ms
// block it reports. The rest of the test feeds configure and the rate setters values out of range
// and checks what is stored instead.
TEST_F(HALAudioEngineTest, FreshEngineAndConfigureRules) {
  EXPECT_FALSE(engine->isRunning());
  EXPECT_FALSE(engine->currentInputDeviceID());
  EXPECT_FALSE(engine->currentOutputDeviceID());
  EXPECT_EQ(engine->currentInputSampleRate(), 48000);
  EXPECT_EQ(engine->currentOutputSampleRate(), 48000);
  EXPECT_EQ(engine->configuredPacketFrameCount(), 480);
  EXPECT_EQ(engine->configuredBlockMs(), 10.0);
  EXPECT_TRUE(takeStatuses().empty()) << "construction starts nothing";

  struct Case {
    int64_t packetFrames;
    double blockMs;
    int64_t storedFrames;
    double storedBlockMs;
  };
  // The rows share one engine, so their order matters. A packet size below 1 is stored as 1, while
  // a block length of zero or less keeps the previous one: row one keeps the initial 10.0, row two
  // sets 5.0, and the -1 in row three therefore still reads 5.0. Reordering the rows changes the
  // expected values.
  for (const Case& c : {Case{0, 0, 1, 10.0}, Case{-5, 5, 1, 5.0}, Case{256, -1, 256, 5.0}, Case{128, 2.5, 128, 2.5}}) {
    SCOPED_TRACE(c.packetFrames);
    engine->configure(c.packetFrames, 48000, 48000, false, 20, c.blockMs);
    EXPECT_EQ(engine->configuredPacketFrameCount(), c.storedFrames);
    EXPECT_EQ(engine->configuredBlockMs(), c.storedBlockMs);
  }
  // Rates are raised to at least 1 rather than refused: 0 and -3 both read back as 1.
  engine->setCaptureSampleRate(0);
  engine->setPlaybackSampleRate(-3);
  EXPECT_EQ(engine->currentInputSampleRate(), 1);
  EXPECT_EQ(engine->currentOutputSampleRate(), 1);
  // An endpoint without a measurement gives an empty result, not 0, so a caller can tell "unknown"
  // from "very fast". After one update the value comes back exactly as given, with no smoothing
  // against an earlier one.
  EXPECT_FALSE(engine->peerRTT("10.0.0.1:1"));
  engine->updatePeerRTT("10.0.0.1:1", 0.02);
  EXPECT_EQ(engine->peerRTT("10.0.0.1:1"), 0.02);
}

TEST_F(HALAudioEngineTest, RouteUpdatesAndEndpointBindingsReachTheBridge) {
  // Calls go through the AudioEngine interface and results are read from the bridge behind
  // compatibility(), so the test fails if the engine accepts an update without passing it on.
  AudioEngine& facade = *engine;
  AudioEngine::ReceiveRouteTable routes(128);
  routes[0].push_back({7u, 1, 1.0f, true});
  // The last field is false here and true for stream 7, yet both IDs are expected as active: being
  // present in the table is enough.
  routes[1].push_back({9u, 2, 0.5f, false});
  facade.applyAudioRouteUpdate({}, routes);
  EXPECT_EQ(engine->compatibility().activeReceiveStreamIDs(), (std::vector<uint32_t>{7, 9}));

  // The endpoint binding takes the bridge lock and, inside it, the RTT
  // tracker's; an RTT update takes the tracker's alone, so both orders of
  // calls finish and the regime is judged with the RTT known.
  facade.updatePeerRTT("10.0.0.2:32102", 0.004);
  // The first endpoint has an RTT on record and the second has none, so the same stream is bound
  // once with and once without a known RTT. Nothing is asserted afterwards; the check is that the
  // calls return.
  facade.bindStreamEndpoint(7, "10.0.0.2:32102");
  facade.bindStreamEndpoint(7, "10.0.0.3:32102");

  // A receive update replaces the whole table instead of merging into it. Stream 7 is absent from
  // the new one and so drops out of the active list, leaving 9.
  AudioEngine::ReceiveRouteTable onlyNine(128);
  onlyNine[1].push_back({9u, 2, 0.5f, false});
  engine->applyReceiveRouteUpdate(onlyNine);
  EXPECT_EQ(engine->compatibility().activeReceiveStreamIDs(), (std::vector<uint32_t>{9}));
  facade.applyLegacyChannelMapUpdate({}, {});
  EXPECT_TRUE(engine->compatibility().activeReceiveStreamIDs().empty()) << "legacy maps activate no stream";
}

// Every start form, then the stop form that fits it: the texts in order,
// the sides afterwards.
TEST_F(HALAudioEngineTest, StartAndStopFormsSayWhatTheyDid) {
  // The channel counts differ on purpose: "4 in / 6 out" can come from the pair of one-sided
  // devices, "2 in / 2 out" from the duplex one, so the status text also proves which device was
  // opened.
  FakeDevice& duplex = addDevice(deviceConfig(2, 2));
  FakeDevice& mic = addDevice(deviceConfig(4, 0));
  FakeDevice& speakers = addDevice(deviceConfig(0, 6));
  const uint32_t d = duplex.id(), in = mic.id(), out = speakers.id();
  const std::string attached = "PCM runtime attached to HAL AudioUnit";
  const std::string selected = "HAL AudioUnit engine selected";
  struct Case {
    const char* name;
    std::function<void(HALAudioEngine&)> start;
    Strings startTexts;
    bool running;
    std::optional<uint32_t> input, output;
    std::function<void(HALAudioEngine&)> stop;
    std::string stopText;
    bool runningAfterStop;
  };
  // The stop text depends on what is left. With the other side still running it says that side was
  // preserved; with no side left it says the PCM runtime was, and isRunning() turns false. The
  // transport-only row has a runtime but no device side, so it reports not running from the start,
  // and stopOutput() still succeeds on it.
  const std::vector<Case> cases = {
      {"single device", [&](HALAudioEngine& e) { e.startSingleDevice(d); }, {attached, selected, "HAL AudioUnit started: 2 in / 2 out"}, true, d, d,
       [](HALAudioEngine& e) { e.stopInput(); }, "HAL AudioUnit input stopped; output preserved", true},
      {"two devices", [&](HALAudioEngine& e) { e.start(in, out); }, {attached, selected, "HAL AudioUnit started: 4 in / 6 out"}, true, in, out,
       [](HALAudioEngine& e) { e.stopOutput(); }, "HAL AudioUnit output stopped; input preserved", true},
      {"input only", [&](HALAudioEngine& e) { e.startInputOnly(in); }, {attached, selected, "HAL AudioUnit started: 4 in / 0 out"}, true, in, std::nullopt,
       [](HALAudioEngine& e) { e.stopInput(); }, "HAL AudioUnit input stopped; PCM runtime preserved", false},
      {"output only", [&](HALAudioEngine& e) { e.startOutputOnly(out); }, {attached, selected, "HAL AudioUnit started: 0 in / 6 out"}, true, std::nullopt, out,
       [](HALAudioEngine& e) { e.stopOutput(); }, "HAL AudioUnit output stopped; PCM runtime preserved", false},
      {"transport only", [](HALAudioEngine& e) { e.startTransportOnly(); }, {attached, selected, "HAL AudioUnit started: 0 in / 0 out (transport only)"}, false, std::nullopt, std::nullopt,
       [](HALAudioEngine& e) { e.stopOutput(); }, "HAL AudioUnit output stopped; PCM runtime preserved", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh engine per row is needed because the "attached" and "selected" texts are expected in
    // every row, and because each row must begin without a runtime.
    makeEngine();
    c.start(*engine);
    EXPECT_EQ(takeStatuses(), c.startTexts);
    EXPECT_EQ(engine->isRunning(), c.running);
    EXPECT_EQ(engine->currentInputDeviceID(), c.input);
    EXPECT_EQ(engine->currentOutputDeviceID(), c.output);
    c.stop(*engine);
    EXPECT_EQ(takeStatuses(), Strings{c.stopText});
    EXPECT_EQ(engine->isRunning(), c.runningAfterStop);
    // stop() ends the runtime that the one-sided stop left alive. That is why the same
    // stopOutput() that worked a moment ago, even with no output open, now throws.
    engine->stop();
    EXPECT_EQ(thrownBy([&] { engine->stopOutput(); }), "HAL audio runtime is not running");
    EXPECT_EQ(thrownBy([&] { engine->stopInput(); }), "HAL audio runtime is not running");
    EXPECT_TRUE(takeStatuses().empty()) << "a later start announces nothing again";
  }
  // Checked once after all rows: an I/O proc left on a device by any of the five engines would
  // still be counted here.
  EXPECT_EQ(duplex.device->ioProcCount() + mic.device->ioProcCount() + speakers.device->ioProcCount(), 0u);
}

TEST_F(HALAudioEngineTest, WithoutAStatusCallbackEverythingElseIsTheSame) {
  FakeDevice& duplex = addDevice(deviceConfig(2, 2));
  // A null callback must be accepted and simply skipped when the engine has something to say.
  engine->setOnStatus(nullptr);
  engine->startSingleDevice(duplex.id());
  EXPECT_TRUE(engine->isRunning());
  // One duplex device carries two I/O procs, because input and output run as separate units even
  // when they share a device.
  EXPECT_EQ(duplex.device->runningIOProcCount(), 2u);
  engine->stop();
  EXPECT_FALSE(engine->isRunning());
  EXPECT_EQ(duplex.device->ioProcCount(), 0u);
}

// A failure at each step of building the units: its text, and an engine
// left fully stopped (no units, no listeners, no runtime, no activity).
TEST_F(HALAudioEngineTest, FailedStartsNameTheStepAndLeaveNothingRunning) {
  FakeDevice& mic = addDevice(deviceConfig(2, 0));
  FakeDevice& speakers = addDevice(deviceConfig(0, 2));
  // With no channels in either direction, this device fails the channel check itself, so its row
  // needs no injected fault.
  FakeDevice& silent = addDevice(deviceConfig(0, 0));
  struct Case {
    // The first number of a fault picks the unit, counted from failNext(): 0 is the input unit,
    // which is built first, and 1 is the output unit. Without a fault, the row must fail on the
    // devices' channel counts.
    std::optional<UnitFault> fault;
    uint32_t in, out;
    std::string text;
  };
  const uint32_t in = mic.id(), out = speakers.id();
  // Some status codes are turned into advice for the user (-10851, -10863, 268435460), others such
  // as -50 and -10868 stay plain numbers. The last two rows show the order of the channel checks:
  // the silent device is reported as an input first, and the microphone given for both sides
  // passes as input before it fails as output.
  const std::vector<Case> cases = {
      {UnitFault{0, Step::create, 0, -50}, in, out, "AudioComponentInstanceNew failed: -50"},
      {UnitFault{1, Step::noInstance}, in, out, "HAL Output AudioUnit instance not created"},
      {UnitFault{0, Step::property, 2003, -50}, in, out, "AudioUnitSetProperty 2003 failed: -50"},
      {UnitFault{0, Step::property, 2000, -10851}, in, out,
       "AudioUnitSetProperty 2000 failed: Output device couldn't start — another app may have exclusive access, or "
       "the device disconnected"},
      {UnitFault{0, Step::property, 14, -10863}, in, out,
       "AudioUnitSetProperty 14 failed: Output device has no channels for the requested configuration"},
      {UnitFault{0, Step::property, 8, -10868}, in, out, "AudioUnitSetProperty 8 failed: -10868"},
      {UnitFault{0, Step::property, 2005, -50}, in, out, "AudioUnitSetProperty 2005 failed: -50"},
      {UnitFault{1, Step::property, 23, -50}, in, out, "AudioUnitSetProperty 23 failed: -50"},
      {UnitFault{0, Step::initialize, 0, -10863}, in, out,
       "AudioUnitInitialize input failed: Input device has no channels for the requested configuration"},
      {UnitFault{0, Step::initialize, 0, 268435460}, in, out,
       "AudioUnitInitialize input failed: Input device: Microphone access required — open System Settings → "
       "Privacy & Security → Microphone and enable Ardvex"},
      {UnitFault{1, Step::start, 0, -10851}, in, out,
       "AudioOutputUnitStart output failed: Output device couldn't start — another app may have exclusive access, or "
       "the device disconnected"},
      {std::nullopt, silent.id(), silent.id(), "Selected input device has no input channels"},
      {std::nullopt, in, in, "Selected output device has no output channels"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    makeEngine();
    // The fault is armed after makeEngine() and just before the start, so that its unit count
    // begins with the units this start builds.
    if (c.fault) component->failNext(*c.fault);
    // Reset after makeEngine(), so that an activity ended by replacing the previous engine is not
    // counted for this row.
    activityBegins = activityEnds = 0;
    EXPECT_EQ(thrownBy([&] { engine->start(c.in, c.out); }), c.text);
    // Replaces whatever fault was armed with one for a unit number that is never reached, so the
    // rows without a fault of their own are not hit by an earlier one.
    component->failNext(UnitFault{1 << 30});
    EXPECT_FALSE(engine->isRunning());
    EXPECT_FALSE(engine->currentInputDeviceID());
    EXPECT_EQ(mic.device->ioProcCount() + speakers.device->ioProcCount(), 0u) << "no unit left behind";
    // The activity begins before the devices are examined: even the rows refused for missing
    // channels expect one begin, and so they need the matching end.
    EXPECT_EQ(activityBegins, 1);
    EXPECT_EQ(activityEnds, 1) << "a failed start holds no activity";
    EXPECT_EQ(thrownBy([&] { engine->stopOutput(); }), "HAL audio runtime is not running") << "no runtime";
  }
  // The registry is shared by the whole process, so the component is put back below; otherwise
  // later engines would find none. The engine used here is the one from the last row, which also
  // shows that a failed start does not block another attempt.
  audio::AudioComponentRegistry::shared().remove(component.get());
  EXPECT_EQ(thrownBy([&] { engine->startInputOnly(in); }), "HAL Output AudioUnit component not found");
  audio::AudioComponentRegistry::shared().add(component);
}

TEST_F(HALAudioEngineTest, TwoHundredInputChannelsRunAsOneHundredTwentyEight) {
  FakeDevice& wide = addDevice(deviceConfig(200, 0));
  engine->configure(256, 48000, 48000, false, 20, 0);
  engine->startInputOnly(wide.id());
  // Only the last text matters here; the attach and selection texts come before it.
  EXPECT_EQ(takeStatuses().back(), "HAL AudioUnit started: 128 in / 0 out");
  // The device still delivers 200 channels while the engine takes 128. Running real cycles shows
  // that the narrower request renders without an error, not just that the start text was capped.
  EXPECT_EQ(wide.device->runCycles(4), 4u);
  EXPECT_EQ(wide.device->lastProcStatus(), audio::kAudioOK);
  EXPECT_EQ(engine->compatibility().halCallbackCounters().renderErrorCount, 0u);
  EXPECT_EQ(engine->inputCallbackFrameCount(), 256);
}

// The restarts fall back to a preserving rebuild or a fresh one-sided start.
TEST_F(HALAudioEngineTest, RestartsFallBackByWhatRuns) {
  // All four devices differ in channel count between old and new (2 to 3 in, 2 to 4 out), so a
  // restart that reopened the old device would show in the text.
  FakeDevice& mic = addDevice(deviceConfig(2, 0));
  FakeDevice& mic2 = addDevice(deviceConfig(3, 0));
  FakeDevice& speakers = addDevice(deviceConfig(0, 2));
  FakeDevice& speakers2 = addDevice(deviceConfig(0, 4));
  struct Case {
    const char* name;
    std::function<void(HALAudioEngine&)> setUp;
    std::function<void(HALAudioEngine&)> restart;
    std::string text;
    std::optional<uint32_t> input, output;
  };
  const uint32_t i1 = mic.id(), i2 = mic2.id(), o1 = speakers.id(), o2 = speakers2.id();
  // Three outcomes are covered. Without a runtime a restart is an ordinary one-sided start with
  // its usual text. With a runtime but no opposite side, the units are rebuilt and the runtime is
  // kept; transport only counts as this case although isRunning() is false. With the opposite side
  // running, only the named side is replaced and the other keeps its device.
  const std::vector<Case> cases = {
      {"output, never started", [](HALAudioEngine&) {}, [&](HALAudioEngine& e) { e.restartOutput(o2); },
       "HAL AudioUnit started: 0 in / 4 out", std::nullopt, o2},
      {"output, output only", [&](HALAudioEngine& e) { e.startOutputOnly(o1); },
       [&](HALAudioEngine& e) { e.restartOutput(o2); },
       "HAL AudioUnit output restarted: 0 in / 4 out; PCM runtime preserved", std::nullopt, o2},
      {"output, transport only", [](HALAudioEngine& e) { e.startTransportOnly(); },
       [&](HALAudioEngine& e) { e.restartOutput(o2); },
       "HAL AudioUnit output restarted: 0 in / 4 out; PCM runtime preserved", std::nullopt, o2},
      {"input, never started", [](HALAudioEngine&) {}, [&](HALAudioEngine& e) { e.restartInput(i2); },
       "HAL AudioUnit started: 3 in / 0 out", i2, std::nullopt},
      {"input, input only", [&](HALAudioEngine& e) { e.startInputOnly(i1); },
       [&](HALAudioEngine& e) { e.restartInput(i2); },
       "HAL AudioUnit input restarted: 3 in / 0 out; PCM runtime preserved", i2, std::nullopt},
      {"input, duplex", [&](HALAudioEngine& e) { e.start(i1, o1); }, [&](HALAudioEngine& e) { e.restartInput(i2); },
       "HAL AudioUnit input restarted: 3 in; output preserved", i2, o1},
      {"output, duplex", [&](HALAudioEngine& e) { e.start(i1, o1); }, [&](HALAudioEngine& e) { e.restartOutput(o2); },
       "HAL AudioUnit output restarted: 4 out; input preserved", i1, o2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    makeEngine();
    c.setUp(*engine);
    // Drops the texts of the setup, so that back() below can only come from the restart.
    takeStatuses();
    c.restart(*engine);
    EXPECT_EQ(takeStatuses().back(), c.text);
    EXPECT_TRUE(engine->isRunning());
    EXPECT_EQ(engine->currentInputDeviceID(), c.input);
    EXPECT_EQ(engine->currentOutputDeviceID(), c.output);
    engine->stop();
  }
}

// The output moves to another device while capture goes on, undisturbed.
TEST_F(HALAudioEngineTest, OutputHotSwapKeepsCapturing) {
  FakeDevice& mic = addDevice(deviceConfig(2, 0));
  FakeDevice& speakers = addDevice(deviceConfig(0, 2));
  // This device runs at 44100 while the others use the 48000 default, so the swap also has to
  // change the output's rate without touching the input's.
  FakeDevice& headphones = addDevice(deviceConfig(0, 2, 44100));
  engine->configure(256, 48000, 48000, false, 20, 0);
  engine->start(mic.id(), speakers.id());
  EXPECT_EQ(mic.device->runCycles(3), 3u);
  EXPECT_EQ(speakers.device->runCycles(3), 3u);
  engine->restartOutput(headphones.id());
  EXPECT_EQ(takeStatuses().back(), "HAL AudioUnit output restarted: 2 out; input preserved");
  // runCycles() returns how many cycles really ran, so 0 means that no I/O proc is left on the
  // device.
  EXPECT_EQ(speakers.device->runCycles(1), 0u) << "the old output is gone";
  EXPECT_EQ(mic.device->runCycles(3), 3u) << "capture never stopped";
  EXPECT_EQ(headphones.device->runCycles(3), 3u);
  EXPECT_TRUE(engine->compatibility().playbackOutputActive());
  EXPECT_EQ(engine->currentOutputSampleRate(), 44100);
  EXPECT_EQ(engine->currentInputSampleRate(), 48000);
  EXPECT_EQ(engine->compatibility().halCallbackCounters().renderErrorCount, 0u);

  // A hot swap whose unit fails leaves capture running and playback paused.
  component->failNext(UnitFault{0, Step::start, 0, -10851});
  // Only the fact of an exception is checked, not its text. The headphones were given up for the
  // new unit, so after the failure no output is left, while the microphone still runs its cycles.
  EXPECT_FALSE(thrownBy([&] { engine->restartOutput(speakers.id()); }).empty());
  EXPECT_EQ(mic.device->runCycles(2), 2u);
  EXPECT_FALSE(engine->compatibility().playbackOutputActive());
  EXPECT_EQ(engine->currentInputDeviceID(), mic.id());
}

// An input swap whose new unit fails, while the output plays on: the old
// input device is forgotten with its unit (its ID, the bridge's device IDs,
// its listeners), so that nothing later takes it for a running side
// (regression: all three were left in place).
TEST_F(HALAudioEngineTest, AFailedInputSwapBesideARunningOutputForgetsTheOldInput) {
  FakeDevice& mic = addDevice(deviceConfig(2, 0));
  FakeDevice& mic2 = addDevice(deviceConfig(3, 0));
  FakeDevice& speakers = addDevice(deviceConfig(0, 2));
  engine->configure(256, 48000, 48000, false, 20, 0);
  engine->start(mic.id(), speakers.id());
  // Armed after the successful start, so unit 0 is the replacement input, not one of the units
  // already running.
  component->failNext(UnitFault{0, Step::start, 0, -10851});
  EXPECT_FALSE(thrownBy([&] { engine->restartInput(mic2.id()); }).empty());
  EXPECT_FALSE(engine->hasInputUnit());
  EXPECT_FALSE(engine->currentInputDeviceID());
  EXPECT_EQ(engine->currentOutputDeviceID(), speakers.id());
  // The bridge marks a missing side with device ID 0, where the engine returns an empty optional.
  // Both have to be cleared, since they are kept separately.
  EXPECT_EQ(engine->compatibility().inputDeviceID(), 0u);
  EXPECT_EQ(engine->compatibility().outputDeviceID(), speakers.id());
  // Empties the list of start texts, so that anything found after the device is removed must come
  // from the removal.
  takeStatuses();
  // The old input device leaving is none of the engine's business now.
  mic.registration = audio::AudioDeviceRegistration();
  settle();
  EXPECT_EQ(takeStatuses(), std::vector<std::string>{});
  EXPECT_EQ(speakers.device->runCycles(2), 2u) << "playback goes on";
  EXPECT_TRUE(engine->compatibility().playbackOutputActive());
}

// What the callbacks count, and what they do while the engine is not running.
TEST_F(HALAudioEngineTest, CallbacksCountIrregularCyclesAndFailFastWhenTooLarge) {
  // The device buffer of 256 equals the configured packet size, so the first cycles count as
  // regular: two cycles give 2 callbacks, 2 × 256 = 512 frames and no irregular ones.
  FakeDevice& duplex = addDevice(deviceConfig(2, 2, 48000, 256));
  engine->configure(256, 48000, 48000, false, 20, 0);
  engine->startSingleDevice(duplex.id());
  const auto counters = [&] { return engine->compatibility().halCallbackCounters(); };
  duplex.device->runCycles(2);
  EXPECT_EQ(counters().inputIrregularCallbackCount, 0u);
  EXPECT_EQ(counters().outputCallbackCount, 2u);
  EXPECT_EQ(counters().outputFrameCount, 512u);

  const uint32_t period = 128;
  // Halves the device's period under the running engine. The packet size stays 256, so each of the
  // three following cycles brings 128 frames and counts as irregular on both sides.
  ASSERT_EQ(audio::setPropertyData(duplex.id(), audio::globalProperty(audio::AudioDeviceProperty::kBufferFrameSize),
                                   sizeof period, &period),
            audio::kAudioOK);
  duplex.device->runCycles(3);
  EXPECT_EQ(counters().inputIrregularCallbackCount, 3u);
  EXPECT_EQ(counters().outputIrregularCallbackCount, 3u);
  EXPECT_EQ(counters().outputLatestFrameCount, 128u);
  EXPECT_EQ(engine->outputCallbackFrameCount(), 128);

  // More frames than the input list holds (at least 512, 4 × the buffer).
  EXPECT_EQ(HALAudioEngine::inputRenderCallback(engine.get(), nullptr, nullptr, 1, 5000, nullptr),
            audio::kAudioUnitErr_TooManyFramesToProcess);
  // The refused call is still recorded: it adds one render error, raises the irregular count from
  // 3 to 4 and leaves 5000 as the latest input frame count. The size is judged before any data is
  // needed, so null pointers are fine for the other arguments.
  EXPECT_EQ(counters().renderErrorCount, 1u);
  EXPECT_EQ(counters().inputIrregularCallbackCount, 4u);
  EXPECT_EQ(engine->inputCallbackFrameCount(), 5000);

  // Not running: silence out, nothing counted.
  engine->stop();
  audio::AudioBufferListStorage output(audio::AudioBufferLayout::interleaved(2), 64);
  output.setFrameCount(64);
  // A non-zero sample is planted first; otherwise a callback that wrote nothing at all would pass
  // for one that wrote silence.
  output.sample(1, 10) = 0.5f;
  // Taken after stop(), so the comparison covers just the two direct calls below.
  const auto before = counters();
  EXPECT_EQ(HALAudioEngine::outputRenderCallback(engine.get(), nullptr, nullptr, 0, 64, output.list()), audio::kAudioOK);
  EXPECT_EQ(output.sample(1, 10), 0.0f);
  EXPECT_EQ(HALAudioEngine::inputRenderCallback(engine.get(), nullptr, nullptr, 1, 64, nullptr), audio::kAudioOK);
  EXPECT_EQ(counters().outputCallbackCount, before.outputCallbackCount);
  EXPECT_EQ(counters().renderErrorCount, before.renderErrorCount);
}

TEST_F(HALAudioEngineTest, DestroyingARunningEngineStopsEverything) {
  FakeDevice& mic = addDevice(deviceConfig(2, 0));
  FakeDevice& speakers = addDevice(deviceConfig(0, 2));
  engine->start(mic.id(), speakers.id());
  EXPECT_EQ(mic.device->runningIOProcCount() + speakers.device->runningIOProcCount(), 2u);
  takeStatuses();
  // A weak reference does not keep the bridge alive. If it has expired after the reset, the engine
  // was the last owner and no callback or listener still holds the bridge.
  std::weak_ptr<engine::CoreAudioPCMBridge> bridge = engine->compatibility().weak_from_this();
  engine.reset();
  EXPECT_EQ(mic.device->ioProcCount() + speakers.device->ioProcCount(), 0u);
  // Compared with each other instead of with a fixed number: what matters is that no activity
  // stays open.
  EXPECT_EQ(activityEnds, activityBegins);
  EXPECT_TRUE(bridge.expired());
  // Its listeners went with it: a loss now reaches nobody.
  speakers.registration = audio::AudioDeviceRegistration();
  // The start texts were taken before the reset, so this also shows that the destructor itself
  // reports no status.
  EXPECT_TRUE(takeStatuses().empty());
}

}  // namespace
}  // namespace ardvex::devices::test
