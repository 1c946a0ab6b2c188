// The engine-fed path on fake devices, a fake driver transport and a pump
// whose clock the test gives: recognising the virtual device, the full
// start, the one-sided transitions, the pump's callbacks and stopping under
// a running pass.
#include <gtest/gtest.h>

#include <stdlib.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "ArdvexCore/devices/ArdvexDriverTransport.h"
#include "ArdvexCore/devices/HALAudioEngine.h"
#include "ArdvexCore/devices/tests/FakeRingTransport.h"
#include "ArdvexCore/devices/tests/HALAudioEngineTestSupport.h"
#include "ArdvexCore/engine/PCMBridgeError.h"

namespace ardvex::devices::test {
namespace {

using Step = UnitFault::Step;
using Strings = std::vector<std::string>;
using Activation = ArdvexEngineFedActivation;

// Joins the base fixture's fake devices and audio units to a fake ring and a pump with a scripted
// clock. The transport and the clock are put into driverPump before makeEngine builds the engine,
// and a test that wants another transport must keep to the same order. Status texts and system
// lines pile up across engines, so tests that compare them empty them first.
class HALAudioEngineEngineFedTest : public HALAudioEngineTest {
 protected:
  void SetUp() override {
    driverPump.transport = &transport;
    // Every reading 10 ms later: each pass has 480 frames due. One pass,
    // then the pump waits for its stop.
    driverPump.now = [clock = std::make_shared<std::atomic<int64_t>>(0)] {
      // The readings are 0, 10 ms, 20 ms and so on. The counter sits behind a shared_ptr because
      // an atomic cannot be copied, and so that copies of this function advance one clock instead
      // of each starting again at 0.
      return std::chrono::nanoseconds(clock->fetch_add(10'000'000));
    };
    driverPump.passInterval = std::chrono::hours(1);
    makeEngine();
  }
  // The engine stops its transport when it goes: before the transport does.
  void TearDown() override { engine.reset(); }

  // May be called more than once in a test: the devices then share the UID but have different IDs.
  FakeDevice& virtualDevice() {
    audio::FakeAudioDeviceConfig config = deviceConfig(128, 128);
    config.uid = ArdvexDriver::deviceUID;
    return addDevice(config);
  }
  // The number of devices made so far goes into the UID, so real devices do not collide with each
  // other or with the virtual one.
  FakeDevice& realDevice(uint32_t inputs, uint32_t outputs) {
    audio::FakeAudioDeviceConfig config = deviceConfig(inputs, outputs);
    config.uid = "real-" + std::to_string(devices_.size());
    return addDevice(config);
  }

  // The status expected after an engine-fed start. halIn and halOut are the device IDs of the real
  // sides, with 0 where the side is virtual or not requested; the 128 channels and 48000 Hz are
  // the same for every start form tested here.
  std::string startedText(Activation a, uint32_t halIn, uint32_t halOut) {
    return std::string("Ardvex driver engine-fed started: 128 ch @ 48000 (transmit=") +
           (a.transmit ? "true" : "false") + " receive=" + (a.receive ? "true" : "false") +
           "); halIn=" + std::to_string(halIn) + " halOut=" + std::to_string(halOut);
  }
  // Returns the lines logged since the last call and leaves the list empty. The lock is needed
  // because the pump's thread can log at the same time.
  Strings takeSystemLines() {
    std::lock_guard lock(mutex_);
    return std::exchange(systemLines, {});
  }

  // A member of this derived class is destroyed before the base's engine, which still points to
  // it; that is why TearDown drops the engine first.
  FakeRingTransport transport;
};

// The sides are named from the driver's view: the virtual device as input means transmit, as
// output means receive. Whatever cannot be read as exactly the driver's UID counts as an ordinary
// device.
TEST_F(HALAudioEngineEngineFedTest, RecognisesOnlyTheExactUIDOfAReadableDevice) {
  const uint32_t v = virtualDevice().id();
  const uint32_t real = realDevice(2, 2).id();
  audio::FakeAudioDeviceConfig upper = deviceConfig(2, 2);
  upper.uid = "LOCAL.ARDVEX.VIRTUALAUDIO.DEVICE_V001";
  const uint32_t caseDiffers = addDevice(upper).id();
  // Has the right UID in its configuration, but reading the property fails, so it must not be
  // recognised.
  FakeDevice& failing = virtualDevice();
  failing.device->properties().fail(audio::globalProperty(audio::AudioDeviceProperty::kDeviceUID),
                                    audio::kAudioUnknownPropertyError);
  const uint32_t unreadable = failing.id();
  const uint32_t noUID = addDevice(deviceConfig(2, 2)).id();  // property absent

  struct Case {
    const char* name;
    uint32_t in, out;
    Activation expected;
  };
  // The row for an unknown ID relies on 9999 not being handed out to any device made above.
  const Case cases[] = {
      {"virtual input", v, real, {.transmit = true}},
      {"virtual output", real, v, {.receive = true}},
      {"both", v, v, {.transmit = true, .receive = true}},
      {"neither", real, real, {}},
      {"no devices", 0, 0, {}},
      {"unreadable UID", unreadable, unreadable, {}},
      {"no UID", noUID, noUID, {}},
      {"case differs", caseDiffers, caseDiffers, {}},
      {"unknown device ID", 9999, 9999, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(HALAudioEngine::engineFedActivation(c.in, c.out), c.expected);
  }
  // The lookup returns an optional, so a failed read and an absent property both come back empty
  // rather than as an empty string.
  EXPECT_EQ(HALAudioEngine::deviceUID(v), std::string(ArdvexDriver::deviceUID));
  EXPECT_FALSE(HALAudioEngine::deviceUID(unreadable));
  EXPECT_FALSE(HALAudioEngine::deviceUID(noUID));
}

// Every start form that meets the virtual device hands over to the
// engine-fed start: its texts, the sides it built and what it left running.
TEST_F(HALAudioEngineEngineFedTest, EveryStartFormHandsTheVirtualSideToThePump) {
  const uint32_t v = virtualDevice().id();
  const uint32_t mic = realDevice(4, 0).id();
  const uint32_t speakers = realDevice(0, 6).id();
  // halIn and halOut are what the status text names, input and output are the units that really
  // run. They differ where a side was requested but skipped, as in the last row.
  struct Case {
    const char* name;
    std::function<void(HALAudioEngine&)> start;
    Activation activation;
    uint32_t halIn, halOut;
    std::optional<uint32_t> input, output;
    uint32_t inChannels, outChannels;
  };
  // In the first row the input is virtual, so it gets no unit, appears as halIn=0 and brings the
  // ring's 128 channels, while the speakers run as a real unit with 6. A side that was not
  // requested counts 0 channels, as in the input only and output only rows.
  const Case cases[] = {
      {"virtual in, real out", [&](HALAudioEngine& e) { e.start(v, speakers); }, {.transmit = true}, 0, speakers,
       std::nullopt, speakers, 128, 6},
      {"real in, virtual out", [&](HALAudioEngine& e) { e.start(mic, v); }, {.receive = true}, mic, 0, mic,
       std::nullopt, 4, 128},
      {"both virtual", [&](HALAudioEngine& e) { e.start(v, v); }, {.transmit = true, .receive = true}, 0, 0,
       std::nullopt, std::nullopt, 128, 128},
      {"one device call", [&](HALAudioEngine& e) { e.startSingleDevice(v); }, {.transmit = true, .receive = true}, 0,
       0, std::nullopt, std::nullopt, 128, 128},
      {"input only", [&](HALAudioEngine& e) { e.startInputOnly(v); }, {.transmit = true}, 0, 0, std::nullopt,
       std::nullopt, 128, 0},
      {"output only", [&](HALAudioEngine& e) { e.startOutputOnly(v); }, {.receive = true}, 0, 0, std::nullopt,
       std::nullopt, 0, 128},
      // A real output without output channels is skipped, yet still named.
      {"real output without channels", [&](HALAudioEngine& e) { e.start(v, mic); }, {.transmit = true}, 0, mic,
       std::nullopt, std::nullopt, 128, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    makeEngine();
    // Drops the texts left by the previous row's engine, so the comparisons below see this start
    // alone.
    takeStatuses();
    takeSystemLines();
    // One transport serves every row and its counters only grow, so each row compares against the
    // value it began with.
    const int startsBefore = transport.starts.load();
    c.start(*engine);
    EXPECT_EQ(takeStatuses(), (Strings{"PCM runtime attached to HAL AudioUnit", "HAL AudioUnit engine selected",
                                       startedText(c.activation, c.halIn, c.halOut)}));
    // This line writes the two sides as 1 and 0, whereas the status text writes true and false.
    EXPECT_EQ(takeSystemLines(), Strings{std::string("ARDVEX_DRIVER: startEngineFedDriver entered (transmit=") +
                                         (c.activation.transmit ? "1" : "0") +
                                         " receive=" + (c.activation.receive ? "1" : "0") + ")"});
    EXPECT_EQ(transport.starts.load(), startsBefore + 1);
    EXPECT_TRUE(engine->isRunning());
    EXPECT_EQ(engine->runningEngineFedActivation(), c.activation);
    EXPECT_EQ(engine->currentInputDeviceID(), c.input);
    EXPECT_EQ(engine->currentOutputDeviceID(), c.output);
    EXPECT_EQ(engine->hasInputUnit(), c.input.has_value());
    EXPECT_EQ(engine->hasOutputUnit(), c.output.has_value());
    EXPECT_EQ(engine->inputChannelCount(), c.inChannels);
    // The input only row and the row whose real output has no channels must both report no active
    // playback.
    EXPECT_EQ(engine->outputChannelCount(), c.outChannels);
    // Played only where something plays: the virtual side or a real output.
    EXPECT_EQ(engine->compatibility().playbackOutputActive(), c.activation.receive || c.output.has_value());
    const int stopsBefore = transport.stops.load();
    engine->stop();
    EXPECT_FALSE(engine->runningEngineFedActivation());
    // Asks only for more stops than before, since the engine may stop its transport more than
    // once.
    EXPECT_GT(transport.stops.load(), stopsBefore);
    EXPECT_FALSE(transport.isConnected()) << "the ring is let go at stop";
  }
}

TEST_F(HALAudioEngineEngineFedTest, ATransportThatCannotStartLeavesTheEngineFullyStopped) {
  const uint32_t v = virtualDevice().id();
  FakeDevice& speakers = realDevice(0, 2);
  // The fake still counts the call to start but returns false without mapping anything.
  transport.startSucceeds = false;
  EXPECT_EQ(thrownBy([&] { engine->start(v, speakers.id()); }),
            "Ardvex driver transport failed to start (is the broker installed?)");
  EXPECT_FALSE(engine->isRunning());
  EXPECT_FALSE(engine->runningEngineFedActivation());
  EXPECT_FALSE(engine->hasOutputUnit());
  // The speakers are real and healthy, yet they must not be left playing when the virtual side
  // cannot start.
  EXPECT_EQ(speakers.device->ioProcCount(), 0u);
  EXPECT_EQ(activityBegins, activityEnds) << "the activity it began is over";
  // Only the attach text is present: neither the line that selects the engine nor the one that
  // reports the start may appear before the transport is up.
  EXPECT_EQ(takeStatuses(), Strings{"PCM runtime attached to HAL AudioUnit"});
}

// A real side that fails throws its unit's text, leaves the virtual side
// running and keeps no dead unit: a later one-sided transition must not take
// it for a running side (regression: a unit that failed to initialise or
// start used to stay in its field until the next stop).
TEST_F(HALAudioEngineEngineFedTest, AFailingRealSideThrowsAndLeavesNoDeadUnit) {
  const uint32_t v = virtualDevice().id();
  FakeDevice& mic = realDevice(2, 0);
  const uint32_t other = realDevice(0, 2).id();
  struct Case {
    const char* name;
    UnitFault fault;
    std::string text;
  };
  // A plain status such as -50 appears as a number in the text, while the invalid property value
  // error from the start step is turned into a sentence for the user.
  const Case cases[] = {
      {"property", {0, Step::property, audio::AudioUnitProperty::kStreamFormat, -50},
       "AudioUnitSetProperty 8 failed: -50"},
      {"initialize", {0, Step::initialize, 0, -50}, "AudioUnitInitialize input failed: -50"},
      {"start", {0, Step::start, 0, audio::kAudioUnitErr_InvalidPropertyValue},
       "AudioOutputUnitStart input failed: Input device couldn't start — another app may have exclusive access, or "
       "the device disconnected"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    makeEngine();
    // Armed again for each row and after the engine is built, so that it strikes the microphone's
    // unit, the only real side of this start.
    component->failNext(c.fault);
    EXPECT_EQ(thrownBy([&] { engine->start(mic.id(), v); }), c.text);
    EXPECT_TRUE(engine->isRunning());
    // The exception does not mean that nothing runs: the receive side was already up and stays up,
    // so a caller has to call stop to end it.
    EXPECT_EQ(engine->runningEngineFedActivation(), Activation{.receive = true});
    EXPECT_FALSE(engine->hasInputUnit());
    EXPECT_FALSE(engine->currentInputDeviceID());
    EXPECT_EQ(engine->inputChannelCount(), 0u);
    EXPECT_EQ(mic.device->ioProcCount(), 0u);
    EXPECT_TRUE(transport.isConnected()) << "the virtual side runs on";
    // With the microphone running this would be row 6 of the table below, a release of receive. A
    // dead unit still held in its field would make the engine accept it, so the refusal shows that
    // the field was cleared.
    EXPECT_FALSE(engine->transitionEngineFedSide(mic.id(), other, 128, 48000))
        << "no running input to keep: a full start is needed";
    EXPECT_EQ(engine->runningEngineFedActivation(), Activation{.receive = true});
    engine->stop();
  }
}

// The ten rows of the transition table, each from the running state it
// needs, then one failing step.
TEST_F(HALAudioEngineEngineFedTest, OneSidedTransitionsFollowTheirTable) {
  const uint32_t v = virtualDevice().id();
  FakeDevice& a = realDevice(2, 0);
  FakeDevice& b = realDevice(0, 2);
  const uint32_t A = a.id(), B = b.id();
  const uint32_t C = realDevice(2, 2).id();
  const std::string engagedReceive = "Ardvex driver engaged as Receive; transmit input preserved (no rebuild)";
  const std::string releasedReceive = "Ardvex driver released from Receive; transmit input preserved (no rebuild)";
  const std::string engagedTransmit = "Ardvex driver engaged as Transmit; receive output preserved (no rebuild)";
  const std::string releasedTransmit = "Ardvex driver released from Transmit; receive output preserved (no rebuild)";
  // A refused request must leave everything as it was, so in the rows with a false result
  // activation, input and output describe the running state and not the request.
  struct Case {
    const char* name;
    uint32_t runIn, runOut;  // the running state, made by a full start
    uint32_t in, out;        // the request
    bool result;
    std::string status;  // the last status afterwards ("" when none)
    std::optional<Activation> activation;
    std::optional<uint32_t> input, output;
  };
  // The side a successful transition keeps is never touched: its unit is
  // not started again.
  auto kept = [&](const Case& c) -> FakeDevice* {
    if (!c.result) return nullptr;
    return c.status == engagedReceive || c.status == releasedReceive ? &a : &b;
  };
  // A transition is taken only when one side keeps its device and the other changes between real
  // and virtual. Row 3 runs A and B and is asked for A and v: the input is unchanged, so B stops,
  // the ring starts and receive is active with no output unit. Row 4 asks for C and v, which
  // changes the input too, and is refused. Row 2 asks for what already runs and also returns
  // false.
  const Case cases[] = {
      {"1 both virtual requested", A, B, v, v, false, "", std::nullopt, A, B},
      {"1 transmit running, receive requested", v, B, v, v, false, "", Activation{.transmit = true}, std::nullopt, B},
      {"2 receive already running", A, v, A, v, false, "", Activation{.receive = true}, A, std::nullopt},
      {"3 engage receive", A, B, A, v, true, engagedReceive, Activation{.receive = true}, A, std::nullopt},
      {"4 receive with another input", A, B, C, v, false, "", std::nullopt, A, B},
      {"5 receive running, transmit requested", A, v, v, B, false, "", Activation{.receive = true}, A, std::nullopt},
      {"6 release receive", A, v, A, C, true, releasedReceive, std::nullopt, A, C},
      {"7 release receive with another input", A, v, C, B, false, "", Activation{.receive = true}, A, std::nullopt},
      {"8 engage transmit", A, B, v, B, true, engagedTransmit, Activation{.transmit = true}, std::nullopt, B},
      {"9 release transmit", v, B, A, B, true, releasedTransmit, std::nullopt, A, B},
      {"10 both real sides change", A, B, C, C, false, "", std::nullopt, A, B},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    makeEngine();
    // With two real devices this is an ordinary start, and the activation stays empty until a
    // transition engages the ring.
    engine->start(c.runIn, c.runOut);
    // Clears the start's own texts, so a refused request leaves an empty list, which stands for
    // the empty status in the table.
    takeStatuses();
    FakeDevice* keptSide = kept(c);
    // Counted after the full start, so any increase would come from the transition starting the
    // preserved device again.
    const uint64_t keptStarts = keptSide ? keptSide->device->callCount(audio::FakeAudioCall::startIOProc) : 0;
    EXPECT_EQ(engine->transitionEngineFedSide(c.in, c.out, 128, 48000), c.result);
    const Strings texts = takeStatuses();
    EXPECT_EQ(texts.empty() ? "" : texts.back(), c.status);
    EXPECT_EQ(engine->runningEngineFedActivation(), c.activation);
    EXPECT_EQ(engine->currentInputDeviceID(), c.input);
    EXPECT_EQ(engine->currentOutputDeviceID(), c.output);
    // The ring is connected exactly when a virtual side is active: releasing it must let the ring
    // go, and a refusal must not touch it.
    EXPECT_EQ(transport.isConnected(), c.activation.has_value());
    EXPECT_TRUE(engine->isRunning());
    if (keptSide) {
      EXPECT_EQ(keptSide->device->callCount(audio::FakeAudioCall::startIOProc), keptStarts);
    }
    engine->stop();
  }

  // A failing step: the steps before it stay done, the caller rebuilds.
  makeEngine();
  engine->start(A, B);
  takeStatuses();
  // Set only after the full start, which needs no ring, so the failure falls in the middle of the
  // transition, once the real output has already been stopped.
  transport.startSucceeds = false;
  EXPECT_FALSE(engine->transitionEngineFedSide(A, v, 128, 48000));
  EXPECT_EQ(takeStatuses(), (Strings{"HAL AudioUnit output stopped; input preserved",
                                     "One-sided engine-fed transition failed (Ardvex driver transport failed to start "
                                     "(is the broker installed?)); falling back to full rebuild"}));
  EXPECT_FALSE(engine->currentOutputDeviceID()) << "the output stopped for the engage stays stopped";
  EXPECT_EQ(engine->currentInputDeviceID(), A);
  EXPECT_FALSE(engine->runningEngineFedActivation());
  // The engine can be started again from this half-finished state, with its input still running.
  // The status callback is removed to show that the true result comes from the transition itself
  // and not from the text it reports.
  transport.startSucceeds = true;
  engine->setOnStatus(nullptr);
  engine->start(A, v);
  EXPECT_TRUE(engine->transitionEngineFedSide(A, B, 128, 48000)) << "the result does not need a status callback";
}

TEST_F(HALAudioEngineEngineFedTest, RenderTakesItsFrameCountFromTheBuffers) {
  // One block serves every buffer below. The largest needs 4000 floats, for one channel of 4000
  // frames, and 8192 are there.
  std::vector<float> samples(2 * 4096, 0.5f);
  struct Case {
    const char* name;
    std::vector<audio::AudioBuffer> capture, playback;
    bool hasCapture, hasPlayback;
    int64_t frames;
  };
  // The size is in bytes at 4 per float. A buffer with 0 channels is sized as if it had one, so 90
  // frames take 360 bytes and the frame count must divide by one channel, not zero.
  auto buffer = [&](uint32_t channels, uint32_t frames) {
    return audio::AudioBuffer{channels, frames * std::max(channels, 1u) * 4, samples.data()};
  };
  // A capture list decides over a playback list, so 300 wins over 100. For playback the shortest
  // buffer decides, 150 out of 200 and 150, so no buffer is overrun. With no buffer to measure the
  // count is 128. The result is held within 1 and 2880: 4000 becomes 2880 and 0 becomes 1.
  const Case cases[] = {
      {"capture list", {buffer(2, 300)}, {buffer(2, 100)}, true, true, 300},
      {"playback list, smallest buffer", {}, {buffer(2, 200), buffer(1, 150)}, false, true, 150},
      {"playback list without channels counts one", {}, {buffer(0, 90)}, false, true, 90},
      {"playback list without buffers", {}, {}, false, true, 128},
      {"neither", {}, {}, false, false, 128},
      {"clamped high", {buffer(1, 4000)}, {}, true, false, 2880},
      {"clamped low", {}, {buffer(2, 0)}, false, true, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The lists need pointers to buffers that may be changed, and the case table is const, so each
    // row works on copies.
    std::vector<audio::AudioBuffer> capture = c.capture, playback = c.playback;
    audio::AudioBufferList captureList{static_cast<uint32_t>(capture.size()), capture.data()};
    audio::AudioBufferList playbackList{static_cast<uint32_t>(playback.size()), playback.data()};
    EXPECT_EQ(HALAudioEngine::engineFedFrameCount(c.hasCapture ? &captureList : nullptr,
                                                  c.hasPlayback ? &playbackList : nullptr),
              c.frames);
    // Rendering is run with the same lists, so null lists, empty lists and buffers of size 0 must
    // pass through it as well as through the count.
    engine->renderEngineFed(c.hasCapture ? &captureList : nullptr, c.hasPlayback ? &playbackList : nullptr, 7);
  }
  // 0.5 is the value the sample block was filled with, so the peak can only match if captured
  // samples arrived.
  EXPECT_EQ(engine->compatibility().takeInputPeak(), 0.5f) << "the capture reached the bridge";
}

TEST_F(HALAudioEngineEngineFedTest, ResyncSetsTheBridgeAloneAndLogsOnlyInItsLoggingForm) {
  struct Case {
    const char* name;
    Activation sides;
    bool logged;
    int64_t capture, playback;
  };
  // Transmit carries the capture rate and receive the playback rate. The side that is not named
  // must stay at 48000.
  const Case cases[] = {
      {"transmit, logging", {.transmit = true}, true, 44100, 48000},
      {"receive, silent", {.receive = true}, false, 48000, 44100},
      {"both, logging", {.transmit = true, .receive = true}, true, 44100, 44100},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    makeEngine();
    takeSystemLines();
    engine->resyncDriverRate(44100, c.sides, c.logged);
    EXPECT_EQ(engine->compatibility().captureSampleRate(), c.capture);
    EXPECT_EQ(engine->compatibility().playbackSampleRate(), c.playback);
    EXPECT_EQ(takeSystemLines(),
              c.logged ? Strings{"ARDVEX_DRIVER: live device rate -> 44100 Hz, engine re-synced"} : Strings{});
    // Only the bridge follows the driver. The engine's own input and output rates must not move,
    // whichever sides are named.
    EXPECT_EQ(engine->currentInputSampleRate(), 48000);
    EXPECT_EQ(engine->currentOutputSampleRate(), 48000);
  }
}

// Regression: a driver already at 44100 when the pump first reads it left
// the bridge at 48000 for good.
TEST_F(HALAudioEngineEngineFedTest, ADriverAlreadyAtAnotherRateIsFollowedFromTheFirstPass) {
  const uint32_t v = virtualDevice().id();
  // Set before the start, so the first reading the pump takes already differs from 48000. There is
  // never a change from one reading to the next, and the engine has to notice the difference from
  // the rate it was started with.
  transport.driverRate = 44100;
  engine->start(v, v);
  const std::string resynced = "ARDVEX_DRIVER: live device rate -> 44100 Hz, engine re-synced";
  {
    std::unique_lock lock(mutex_);
    // The predicate searches the whole list under the lock, so a line logged before the wait began
    // is found too. The 30 seconds only limit a failing run.
    ASSERT_TRUE(systemLogged.wait_for(lock, std::chrono::seconds(30), [&] {
      return std::find(systemLines.begin(), systemLines.end(), resynced) != systemLines.end();
    }));
  }
  engine->stop();  // joins the pump: no later pass can log
  EXPECT_EQ(engine->compatibility().captureSampleRate(), 44100);
  EXPECT_EQ(engine->compatibility().playbackSampleRate(), 44100);
  // Read without the lock because the pump has been joined. A count of 1 means the rate is
  // reported once, not on each pass that still sees 44100.
  EXPECT_EQ(std::count(systemLines.begin(), systemLines.end(), resynced), 1);
  EXPECT_EQ(engine->currentInputSampleRate(), 48000);
}

// Stopping while the pump is inside a ring access: the stop waits for the
// pass, and only then lets the ring go.
TEST_F(HALAudioEngineEngineFedTest, StopWhileThePumpIsMidPassWaitsForIt) {
  const uint32_t v = virtualDevice().id();
  struct Case {
    const char* name;
    std::function<void(HALAudioEngine&)> start;
  };
  // Input only makes the pump read from the ring and output only makes it write, so the two rows
  // hold it in the two different calls that touch the mapping.
  const Case cases[] = {
      {"held in a transmit read", [&](HALAudioEngine& e) { e.startInputOnly(v); }},
      {"held in a receive write", [&](HALAudioEngine& e) { e.startOutputOnly(v); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    makeEngine();
    // Must come before the start: the pump makes a single pass and then sleeps, so a gate armed
    // later could miss it and waitInPass would time out.
    transport.armGate();
    c.start(*engine);
    ASSERT_TRUE(transport.waitInPass());
    // The stop needs its own thread because it blocks until the pass has ended, and the pass ends
    // only when this thread opens the gate. Called here directly, it would wait forever. The
    // release may come before or after the stop has begun, and both orders must end with the ring
    // let go.
    std::thread stopper([&] { engine->stop(); });
    transport.releaseGate();
    stopper.join();
    EXPECT_FALSE(transport.isConnected());
    EXPECT_FALSE(engine->runningEngineFedActivation());
  }
}


// The process-wide ring is shared by every engine of the process (the
// multi-state harnesses run several): an engine's stop, whether it used the
// ring or never did, leaves it mapped for another user's pump; the last
// user's stop lets it go (regression: any engine's stop unmapped it).
TEST_F(HALAudioEngineEngineFedTest, AnEnginesStopLeavesTheRingToItsOtherUsers) {
  // mkdtemp writes the final name into this array, so it cannot be a string literal.
  char pattern[] = "/tmp/ardvex-shared-ring-XXXXXX";
  const std::string folder = ::mkdtemp(pattern);
  SharedAudioRingClient::Options ring;
  ring.directory = [folder] { return folder + "/absent"; };
  ring.log = nullptr;
  // Long enough that no retry falls within the test.
  ring.retryDelay = std::chrono::hours(1);
  ArdvexDriverTransport shared(ring);
  // Replaces the fixture's fake for the engines built below, and so has to come before makeEngine.
  driverPump.transport = &shared;
  const uint32_t v = virtualDevice().id();
  makeEngine();
  // Moving the engine out of the fixture keeps it alive when the next makeEngine fills that member
  // again, which leaves two engines on one transport.
  std::shared_ptr<HALAudioEngine> user = std::move(engine);
  makeEngine();
  std::shared_ptr<HALAudioEngine> bystander = std::move(engine);

  user->start(v, v);
  EXPECT_EQ(shared.users(), 1);
  // The bystander never started, so it holds no use and its stop must not lower the count.
  bystander->stop();
  EXPECT_EQ(shared.users(), 1);
  EXPECT_NE(shared.driverSampleRate(), 0u) << "the engine-fed engine's ring is still mapped";
  // Another engine's use (its pump would move the ring from here on).
  ASSERT_TRUE(shared.start());
  // The first stop takes the count from 2 to 1. The second finds no use left to give back; if it
  // lowered the count again, the ring would go while the test still holds it.
  user->stop();
  user->stop();
  EXPECT_EQ(shared.users(), 1) << "each engine gives back the one use it took";
  EXPECT_NE(shared.driverSampleRate(), 0u);
  shared.stop();
  EXPECT_EQ(shared.users(), 0);
  EXPECT_EQ(shared.driverSampleRate(), 0u) << "the last user's stop lets the ring go";
  // Both engines point to the local transport, so they are released here, while it still exists
  // and before the folder is removed.
  user.reset();
  bystander.reset();
  std::filesystem::remove_all(folder);
}

}  // namespace
}  // namespace ardvex::devices::test
