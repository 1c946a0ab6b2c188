/*
 * Runs the engine against fake hardware that a test can steer and make fail. The fixture publishes
 * a unit component, whose units pass calls on to a DeviceIOProcAudioUnit unless failNext armed a
 * fault for them. makeEngine hands the engine callbacks that record activity, rate re-checks,
 * system log lines and statuses in the fixture under one mutex. A test adds devices, drives the
 * engine, calls settle to let its queues run, then compares what was recorded.
 */
#pragma once

// The fake-device world of the engine tests: fake devices registered by ID,
// a unit component whose units fail where a test says, and an engine whose
// clock, activity, workgroups, rate re-checks and log are the test's.
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "ArdvexCore/devices/HALAudioEngine.h"
#include "ArdvexCore/engine/PCMBridgeError.h"
#include "ArdvexCore/policies/FileLogger.h"
#include "platform/audio/AudioComponent.h"
#include "platform/audio/AudioDeviceRegistry.h"
#include "platform/audio/AudioHardware.h"
#include "platform/audio/DeviceIOProcAudioUnit.h"
#include "platform/audio/FakeAudioDevice.h"

namespace ardvex::devices::test {

// Where the next units fail: by creation order from now on (0 = the next
// unit made), the step and the status.
struct UnitFault {
  // The component acts on create and noInstance, so no unit exists after them; the other three are
  // acted on by the unit itself.
  enum class Step { create, noInstance, property, initialize, start };
  int unitIndex = 0;
  Step step = Step::property;
  uint32_t property = 0;
  // Not used by noInstance, which reports kAudioOK. Left at the default, a matching step reports
  // success although its real work was skipped.
  audio::AudioStatus status = audio::kAudioOK;
};

// Holds its own copy of the fault, so a later failNext does not change units already made.
class FaultyUnit final : public audio::AudioUnit {
 public:
  FaultyUnit(std::optional<UnitFault> fault) : fault_(fault) {}
  audio::AudioStatus setProperty(uint32_t property, audio::AudioUnitScope scope, uint32_t element, const void* data,
                                 uint32_t size) override {
    // Matches on the property alone, whatever the scope or element, and is not used up: each
    // further set of it fails too, without reaching the inner unit.
    if (fault_ && fault_->step == UnitFault::Step::property && fault_->property == property) return fault_->status;
    return inner_.setProperty(property, scope, element, data, size);
  }
  audio::AudioStatus initialize() override {
    if (fault_ && fault_->step == UnitFault::Step::initialize) return fault_->status;
    return inner_.initialize();
  }
  audio::AudioStatus uninitialize() override { return inner_.uninitialize(); }
  audio::AudioStatus start() override {
    if (fault_ && fault_->step == UnitFault::Step::start) return fault_->status;
    return inner_.start();
  }
  audio::AudioStatus stop() override { return inner_.stop(); }
  audio::AudioStatus render(audio::AudioUnitRenderActionFlags* flags, const audio::AudioTimeStamp* time, uint32_t bus,
                            uint32_t frames, audio::AudioBufferList* ioData) override {
    return inner_.render(flags, time, bus, frames, ioData);
  }

 private:
  std::optional<UnitFault> fault_;
  audio::DeviceIOProcAudioUnit inner_;
};

class FaultyUnitComponent final : public audio::AudioComponent {
 public:
  audio::AudioComponentDescription description() const override { return audio::kHALOutputComponentDescription; }
  audio::AudioStatus newInstance(std::unique_ptr<audio::AudioUnit>* outUnit) override {
    std::lock_guard lock(mutex_);
    std::optional<UnitFault> fault;
    // With three units made, failNext sets faultBase_ to 3; unitIndex 1 then matches when made_ is
    // 4, the fifth unit overall.
    if (fault_ && fault_->unitIndex == made_ - faultBase_) fault = fault_;
    // Counted before the failing returns, so a failed attempt uses up its index and a retry gets a
    // unit without the fault.
    ++made_;
    if (fault && fault->step == UnitFault::Step::create) return fault->status;
    // Success with outUnit left untouched.
    if (fault && fault->step == UnitFault::Step::noInstance) return audio::kAudioOK;
    *outUnit = std::make_unique<FaultyUnit>(fault);
    return audio::kAudioOK;
  }
  // Holds one fault at a time: a new call replaces the earlier one and restarts the index count.
  void failNext(UnitFault fault) {
    std::lock_guard lock(mutex_);
    fault_ = fault;
    faultBase_ = made_;
  }

 private:
  std::mutex mutex_;
  std::optional<UnitFault> fault_;
  int made_ = 0;
  int faultBase_ = 0;
};

// A workgroup whose joins answer from a script (then succeed), counting tries.
class ScriptedWorkgroup final : public OSWorkgroup {
 public:
  explicit ScriptedWorkgroup(std::deque<int32_t> errors = {}) : errors_(std::move(errors)) {}
  bool join(int32_t* error) override {
    std::lock_guard lock(mutex_);
    ++attempts_;
    if (errors_.empty()) return true;
    *error = errors_.front();
    // A last non-zero error stays and answers each later join, while a closing 0 is popped. {5, 0}
    // fails with 5, fails with 0, then succeeds; {5} fails with 5 every time.
    if (errors_.size() > 1 || errors_.front() == 0) errors_.pop_front();
    return false;
  }
  int attempts() {
    std::lock_guard lock(mutex_);
    return attempts_;
  }

 private:
  std::mutex mutex_;
  std::deque<int32_t> errors_;
  int attempts_ = 0;
};

struct FakeDevice {
  std::shared_ptr<audio::FakeAudioDevice> device;
  audio::AudioDeviceRegistration registration;
  uint32_t id() const { return registration.id(); }
};

inline audio::FakeAudioDeviceConfig deviceConfig(uint32_t inputs, uint32_t outputs, double rate = 48000,
                                                 uint32_t period = 256) {
  audio::FakeAudioDeviceConfig config;
  config.sampleRate = rate;
  config.periodFrames = period;
  // A count of 0 leaves that side's layout at the config's default.
  if (inputs > 0) config.inputLayout = audio::AudioBufferLayout::interleaved(inputs);
  if (outputs > 0) config.outputLayout = audio::AudioBufferLayout::interleaved(outputs);
  config.availableSampleRates = {{44100, 44100}, {48000, 48000}, {96000, 96000}};
  return config;
}

class HALAudioEngineTest : public ::testing::Test {
 protected:
  void SetUp() override { makeEngine(); }

  // A test may call this again after changing the options' inputs; what was recorded so far is
  // kept.
  void makeEngine() {
    HALAudioEngine::Options options;
    options.clock = [this] { return now.load(); };
    options.beginActivity = [this] {
      std::lock_guard lock(mutex_);
      ++activityBegins;
      return 42;
    };
    // Ignores the token, so only the two counts show whether begins and ends balance.
    options.endActivity = [this](int) {
      std::lock_guard lock(mutex_);
      ++activityEnds;
    };
    options.copyDeviceIOWorkgroup = [this](uint32_t) -> OSWorkgroup* {
      if (workgroup == nullptr) return nullptr;
      // Adds a reference for the caller to release, so the test's own one survives.
      workgroup->retain();
      return workgroup;
    };
    options.scheduleRateRecheck = [this](std::chrono::nanoseconds delay, std::function<void()> work) {
      std::lock_guard lock(mutex_);
      // Only stored; a test runs the work itself, and without holding mutex_, since work that
      // schedules again would lock it twice.
      rechecks.push_back({delay, std::move(work)});
    };
    options.logger = &logger;
    options.driverPump = driverPump;
    options.systemLog = [this](platform::SystemLog::Level, std::string_view line) {
      std::lock_guard lock(mutex_);
      systemLines.emplace_back(line);
      // Wait with a predicate over systemLines: a notification sent before the wait began is lost.
      systemLogged.notify_all();
    };
    engine = HALAudioEngine::create(std::move(options));
    engine->setOnStatus([this](const std::string& text) {
      std::lock_guard lock(mutex_);
      statuses.push_back(text);
    });
  }

  FakeDevice& addDevice(audio::FakeAudioDeviceConfig config) {
    auto device = std::make_shared<audio::FakeAudioDevice>(std::move(config));
    // Held by pointer, so the returned reference stays valid when the vector grows.
    devices_.push_back(std::make_unique<FakeDevice>(FakeDevice{device, audio::AudioDeviceRegistration(device)}));
    return *devices_.back();
  }

  std::vector<std::string> takeStatuses() {
    std::lock_guard lock(mutex_);
    return std::exchange(statuses, {});
  }

  // Lets the listener queue, then the restart queue, run what is posted.
  void settle() {
    // Listener work may post restarts, so it must finish first. This is one pass: what a restart
    // posts back to the listener queue is not awaited.
    engine->listenerQueue().sync([] {});
    engine->restartQueue().sync([] {});
  }

  void setRate(FakeDevice& device, double rate) {
    // A failed assertion leaves only this helper; the calling test runs on, marked as failed.
    ASSERT_EQ(audio::setPropertyData(device.id(), audio::globalProperty(audio::AudioDeviceProperty::kNominalSampleRate),
                                     sizeof rate, &rate),
              audio::kAudioOK);
  }

  std::string logText() {
    logger.flush();
    return logger.contents();
  }

  std::shared_ptr<FaultyUnitComponent> component = std::make_shared<FaultyUnitComponent>();
  // Must follow component, from which it is initialised.
  audio::AudioComponentPublication publication{component};
  FileLogger logger{[] { return std::string("t"); }};
  // Read on the listener queue.
  std::atomic<double> now{100};
  // Not owned: the fixture never releases it.
  OSWorkgroup* workgroup = nullptr;
  struct Recheck {
    std::chrono::nanoseconds delay;
    std::function<void()> work;
  };
  std::vector<Recheck> rechecks;
  // The engine-fed path's transport, pump clock and pace (the production
  // transport unless a test sets one before makeEngine).
  DriverPumpOptions driverPump;
  std::vector<std::string> systemLines;
  std::condition_variable systemLogged;
  std::vector<std::string> statuses;
  int activityBegins = 0;
  int activityEnds = 0;
  std::vector<std::unique_ptr<FakeDevice>> devices_;
  std::shared_ptr<HALAudioEngine> engine;  // after the devices: destroyed first
  std::mutex mutex_;
};

// The message of the engine error a call throws; empty when it throws none.
inline std::string thrownBy(const std::function<void()>& f) {
  // Other exception types pass through to the caller.
  try {
    f();
  } catch (const engine::PCMBridgeError& error) {
    return error.what();
  }
  return "";
}

}  // namespace ardvex::devices::test
