// Device loss, rate changes and workgroups of the device engine, on fake
// devices. Listener blocks run on the engine's queues; settle() waits for
// them, so nothing here sleeps.
#include <gtest/gtest.h>

#include <thread>

#include "ArdvexCore/devices/HALAudioEngine.h"
#include "ArdvexCore/devices/tests/HALAudioEngineTestSupport.h"

namespace ardvex::devices::test {
namespace {

using Strings = std::vector<std::string>;

std::string rateText(uint32_t device, int rate) {
  return "HAL: device " + std::to_string(device) + " sample rate " + std::to_string(rate) + " Hz, restarting engine";
}

// Which device goes, and what the engine says and keeps.
TEST_F(HALAudioEngineTest, DeviceLossStopsOnlyTheSideThatLostItsDevice) {
  enum class Gone { input, output, both, unused, aliveOutput };
  struct Case {
    const char* name;
    Gone gone;
    Strings texts;
    bool running;
    bool inputKept, outputKept;
  };
  const std::vector<Case> cases = {
      {"output", Gone::output,
       {"HAL AudioUnit output stopped; input preserved",
        "HAL AudioUnit output device went away; receive buffer preserved — pick a new output device"},
       false, true, false},
      {"input", Gone::input,
       {"HAL AudioUnit input stopped; output preserved",
        "HAL AudioUnit input device went away; playback preserved — pick a new input device"},
       true, false, true},
      {"both sides", Gone::both, {}, false, false, false},
      {"unused device", Gone::unused, {}, true, true, true},
      {"output still alive", Gone::aliveOutput, {}, true, true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    makeEngine();
    FakeDevice& mic = addDevice(deviceConfig(2, 0));
    FakeDevice& speakers = addDevice(deviceConfig(0, 2));
    FakeDevice& duplex = addDevice(deviceConfig(2, 2));
    FakeDevice& other = addDevice(deviceConfig(2, 2));
    if (c.gone == Gone::both) {
      engine->startSingleDevice(duplex.id());
    } else {
      engine->start(mic.id(), speakers.id());
    }
    const std::optional<uint32_t> input = engine->currentInputDeviceID();
    const std::optional<uint32_t> output = engine->currentOutputDeviceID();
    takeStatuses();
    Strings texts = c.texts;
    switch (c.gone) {
      case Gone::input: mic.registration = {}; break;
      case Gone::output: speakers.registration = {}; break;
      case Gone::both:
        texts = {"HAL AudioUnit stopped: Core Audio device availability changed on device " +
                 std::to_string(duplex.id()) + ". Press Start Connect after devices settle."};
        duplex.registration = {};
        break;
      case Gone::unused: other.registration = {}; break;
      case Gone::aliveOutput:
        speakers.device->notifyPropertyChanged(audio::globalProperty(audio::AudioDeviceProperty::kDeviceIsAlive));
        break;
    }
    settle();
    EXPECT_EQ(takeStatuses(), texts);
    EXPECT_EQ(engine->isRunning(), c.running);
    EXPECT_EQ(engine->currentInputDeviceID(), c.inputKept ? input : std::nullopt);
    EXPECT_EQ(engine->currentOutputDeviceID(), c.outputKept ? output : std::nullopt);
    engine->stop();
    devices_.clear();
  }
}

// A second loss of the same device finds it no longer in use: nothing.
TEST_F(HALAudioEngineTest, LossHandledOnceForADeviceThatIsAlreadyGone) {
  FakeDevice& mic = addDevice(deviceConfig(2, 0));
  FakeDevice& speakers = addDevice(deviceConfig(0, 2));
  engine->start(mic.id(), speakers.id());
  const uint32_t gone = speakers.id();
  speakers.registration = {};
  settle();
  takeStatuses();
  audio::AudioDeviceRegistry::shared().notifyPropertyChanged(
      gone, audio::globalProperty(audio::AudioDeviceProperty::kDeviceIsAlive));
  settle();
  EXPECT_TRUE(takeStatuses().empty());
  EXPECT_EQ(engine->currentInputDeviceID(), mic.id());
}

// Filter (0.5 Hz) and debounce (1 s) on the injected clock, with the
// re-check at the end of a debounced window.
TEST_F(HALAudioEngineTest, RateChangesAreFilteredDebouncedAndNeverLost) {
  FakeDevice& duplex = addDevice(deviceConfig(2, 2));
  FakeDevice& other = addDevice(deviceConfig(0, 2));
  engine->startSingleDevice(duplex.id());
  takeStatuses();
  const uint32_t d = duplex.id();
  const std::string restarted = "HAL AudioUnit output restarted: 2 out; input preserved";
  struct Step {
    double at;
    double rate;
    bool restarts;     // a status and a restart now
    size_t rechecks;   // re-checks scheduled so far
    double running;    // the rate both sides run at afterwards
  };
  const std::vector<Step> steps = {
      {100.0, 48000, true, 0, 48000},    // the first notification always restarts
      {100.5, 48000.2, false, 0, 48000}, // within 0.5 Hz of the one seen
      {102.0, 44100, true, 0, 44100},
      {102.3, 48000, false, 1, 44100},   // debounced, re-checked later
      {102.6, 96000, false, 1, 44100},   // still one re-check for the window
  };
  for (const Step& s : steps) {
    SCOPED_TRACE(s.at);
    now = s.at;
    setRate(duplex, s.rate);
    settle();
    const Strings texts = takeStatuses();
    if (s.restarts) {
      ASSERT_EQ(texts.size(), 3u);
      EXPECT_EQ(texts[0], rateText(d, static_cast<int>(s.rate)));
      EXPECT_EQ(texts[1], "HAL AudioUnit input restarted: 2 in; output preserved");
      EXPECT_EQ(texts[2], restarted);
    } else {
      EXPECT_TRUE(texts.empty());
    }
    EXPECT_EQ(rechecks.size(), s.rechecks);
    EXPECT_EQ(engine->currentInputSampleRate(), s.running);
    EXPECT_EQ(engine->currentOutputSampleRate(), s.running);
  }
  // The window ends: the device now runs at 96000, the engine at 44100.
  EXPECT_EQ(rechecks[0].delay, std::chrono::milliseconds(700));
  now = 103.0;
  rechecks[0].work();
  Strings texts = takeStatuses();
  ASSERT_EQ(texts.size(), 3u);
  EXPECT_EQ(texts[0], rateText(d, 96000));
  EXPECT_EQ(engine->currentInputSampleRate(), 96000);
  EXPECT_EQ(engine->currentOutputSampleRate(), 96000);
  EXPECT_EQ(duplex.device->runCycles(2), 2u);

  // A change and its undoing inside one window: the re-check finds the
  // rate in force and restarts nothing.
  now = 103.2;
  setRate(duplex, 48000);
  settle();
  now = 103.4;
  setRate(duplex, 96000);
  settle();
  ASSERT_EQ(rechecks.size(), 2u);
  rechecks[1].work();
  EXPECT_TRUE(takeStatuses().empty());

  // A device in use by neither side records, says nothing, restarts nothing.
  now = 110;
  setRate(other, 44100);
  settle();
  EXPECT_TRUE(takeStatuses().empty());
  EXPECT_EQ(engine->currentOutputSampleRate(), 96000);
}

TEST_F(HALAudioEngineTest, FailedRestartAfterARateChangeStopsTheEngine) {
  FakeDevice& duplex = addDevice(deviceConfig(2, 2));
  engine->startSingleDevice(duplex.id());
  takeStatuses();
  component->failNext(UnitFault{0, UnitFault::Step::initialize, 0, -10851});
  setRate(duplex, 44100);
  settle();
  const Strings texts = takeStatuses();
  ASSERT_EQ(texts.size(), 2u);
  EXPECT_EQ(texts[1],
            "HAL restart on rate change failed: AudioUnitInitialize input failed: Input device couldn't start — "
            "another app may have exclusive access, or the device disconnected");
  EXPECT_FALSE(engine->isRunning());
  EXPECT_FALSE(engine->currentOutputDeviceID());
  EXPECT_EQ(duplex.device->ioProcCount(), 0u);
}

// A capture unit the server left without input: its side restarts, at most
// once in 5 s per device, and the text names the device. While restarts do
// not help the spacing doubles (up to a minute); a restart that held for
// two spacings brings it back to 5 s. A device the engine does not capture
// from is left alone.
TEST_F(HALAudioEngineTest, StarvedCaptureRestartsItsSideWithASpacingThatBacksOff) {
  audio::FakeAudioDeviceConfig micConfig = deviceConfig(2, 0);
  micConfig.name = "Desk Mic";
  FakeDevice& mic = addDevice(micConfig);
  FakeDevice& speakers = addDevice(deviceConfig(0, 2));
  FakeDevice& other = addDevice(deviceConfig(2, 2));
  engine->start(mic.id(), speakers.id());
  takeStatuses();
  const std::string said =
      "HAL: input device \"Desk Mic\" (" + std::to_string(mic.id()) + ") delivered no audio, restarting capture";
  const std::string restarted = "HAL AudioUnit input restarted: 2 in; output preserved";
  struct Step {
    double at;
    FakeDevice* starved;
    Strings texts;
  };
  const std::vector<Step> steps = {
      {100.0, &mic, {said, restarted}},
      {101.0, &mic, {}},  // the new unit still starving is said again, and waits
      {104.9, &mic, {}},
      {105.0, &mic, {said, restarted}},  // starved again at once: 10 s next
      {114.9, &mic, {}},
      {115.0, &mic, {said, restarted}},  // 20 s next
      {134.9, &mic, {}},
      {135.0, &mic, {said, restarted}},  // 40, then 60 s at most
      {175.0, &mic, {said, restarted}},
      {234.9, &mic, {}},
      {235.0, &mic, {said, restarted}},
      {294.9, &mic, {}},
      {400.0, &mic, {said, restarted}},  // held for two minutes: 5 s again
      {405.0, &mic, {said, restarted}},
      {406.0, &other, {}},
      {411.0, &speakers, {}},  // has no capture to starve
  };
  uint32_t reports = 0;
  for (const Step& step : steps) {
    SCOPED_TRACE(step.at);
    now = step.at;
    const audio::AudioPropertyAddress address = audio::globalProperty(audio::AudioDeviceProperty::kInputStarved);
    step.starved->device->properties().setValue(address, ++reports, false);
    step.starved->device->notifyPropertyChanged(address);
    settle();
    EXPECT_EQ(takeStatuses(), step.texts);
    EXPECT_TRUE(engine->isRunning());
    EXPECT_EQ(engine->currentInputDeviceID(), mic.id());
    EXPECT_EQ(engine->currentOutputDeviceID(), speakers.id());
    EXPECT_EQ(mic.device->ioProcCount(), 1u);
  }

  // A restart that fails says so and stops the engine, as a failed restart
  // after a rate change does.
  now = 500.0;
  component->failNext(UnitFault{0, UnitFault::Step::initialize, 0, -10851});
  const audio::AudioPropertyAddress address = audio::globalProperty(audio::AudioDeviceProperty::kInputStarved);
  mic.device->notifyPropertyChanged(address);
  settle();
  const Strings texts = takeStatuses();
  ASSERT_EQ(texts.size(), 2u);
  EXPECT_EQ(texts[0], said);
  EXPECT_EQ(texts[1], "HAL capture restart failed: AudioUnitInitialize input failed: Input device couldn't start — "
                      "another app may have exclusive access, or the device disconnected");
  EXPECT_FALSE(engine->isRunning());
  EXPECT_FALSE(engine->currentInputDeviceID());
  EXPECT_EQ(mic.device->ioProcCount(), 0u);
}

// Workgroups: each I/O thread joins once, or fails once and stops trying;
// a passing refusal (error 0) is tried again. Cycles run on fresh threads,
// because the join marks belong to the thread.
TEST_F(HALAudioEngineTest, IOThreadsJoinTheDeviceWorkgroupOncePerThread) {
  FakeDevice& duplex = addDevice(deviceConfig(2, 2));
  struct Case {
    const char* name;
    std::deque<int32_t> errors;
    int attempts;     // joins tried over 5 cycles (input and output threads are one here)
    int64_t joins;    // input + output joins counted
    bool failureLogged;
  };
  const std::vector<Case> cases = {
      {"joins", {}, 2, 2, false},
      {"error 22", {22}, 2, 0, true},
      {"error 0, then joins", {0, 0}, 4, 2, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto failures = [&] {
      const std::string log = logText();
      size_t count = 0;
      for (const char* line : {"event=workgroup-join-failed scope=input errno=22",
                               "event=workgroup-join-failed scope=output errno=22"}) {
        for (size_t at = log.find(line); at != std::string::npos; at = log.find(line, at + 1)) ++count;
      }
      return count;
    };
    const size_t failuresBefore = failures();
    auto* fake = new ScriptedWorkgroup(c.errors);
    workgroup = fake;
    engine->startSingleDevice(duplex.id());
    HALAudioEngine::takeWorkgroupJoinCounts();
    std::thread([&] { duplex.device->runCycles(5); }).join();
    EXPECT_EQ(fake->attempts(), c.attempts);
    const auto [inputJoins, outputJoins] = HALAudioEngine::takeWorkgroupJoinCounts();
    EXPECT_EQ(inputJoins + outputJoins, c.joins);
    // One line per thread and direction, however many cycles ran.
    EXPECT_EQ(failures() - failuresBefore, c.failureLogged ? 2u : 0u);
    const std::string log = logText();
    EXPECT_NE(log.find("event=workgroup-fetch scope=output deviceID=" + std::to_string(duplex.id()) +
                       " result=available"),
              std::string::npos);
    engine->stop();
    EXPECT_EQ(HALAudioEngine::currentInputWorkgroup(), nullptr);
    workgroup = nullptr;
    fake->release();
  }
  // Without a device workgroup the fetch says so and nothing joins.
  engine->startSingleDevice(duplex.id());
  std::thread([&] { duplex.device->runCycles(3); }).join();
  EXPECT_EQ(HALAudioEngine::takeWorkgroupJoinCounts(), (std::pair<int64_t, int64_t>{0, 0}));
  EXPECT_NE(logText().find("event=workgroup-fetch scope=input deviceID=" + std::to_string(duplex.id()) +
                           " result=unavailable"),
            std::string::npos);
  engine->stop();
  const std::string log = logText();
  EXPECT_NE(log.find("[PCM] event=audio-activity-begin"), std::string::npos);
  EXPECT_NE(log.find("[PCM] event=audio-activity-end"), std::string::npos);
}

}  // namespace
}  // namespace ardvex::devices::test
