// The device engine's unit callbacks per device cycle (128 channels x 256
// frames, the bridge's capture and render included), and the time from a
// rate notification to the restarted unit's first callback.
#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>

#include "ArdvexCore/devices/HALAudioEngine.h"
#include "platform/audio/AudioComponent.h"
#include "platform/audio/AudioDeviceRegistry.h"
#include "platform/audio/AudioHardware.h"
#include "platform/audio/DeviceIOProcAudioUnit.h"
#include "platform/audio/FakeAudioDevice.h"

namespace {

using namespace ardvex;

audio::FakeAudioDeviceConfig config(audio::FakeAudioClock clock) {
  audio::FakeAudioDeviceConfig c;
  c.clock = clock;
  c.periodFrames = 256;
  c.inputLayout = audio::AudioBufferLayout::interleaved(128);
  c.outputLayout = audio::AudioBufferLayout::interleaved(128);
  c.availableSampleRates = {{44100, 44100}, {48000, 48000}};
  return c;
}

std::shared_ptr<devices::HALAudioEngine> makeEngine(devices::HALAudioEngine::IOThreadScheduling scheduling) {
  devices::HALAudioEngine::Options options;
  options.ioThreadScheduling = scheduling;
  options.beginActivity = [] { return -1; };
  auto engine = devices::HALAudioEngine::create(std::move(options));
  engine->configure(256, 48000, 48000, false, 20, 0);
  return engine;
}

// One stepped duplex cycle: the input callback (render + capture into the
// bridge's ring) and the output callback (the bridge's render).
void BM_DuplexCycle128x256(benchmark::State& state) {
  audio::AudioComponentPublication publication(std::make_shared<audio::DeviceIOProcAudioUnitComponent>());
  auto device = std::make_shared<audio::FakeAudioDevice>(config(audio::FakeAudioClock::stepped));
  // No input script: the fake's own per-sample work stays out of the figure
  // (the unit's copies and the bridge's capture and render stay in).
  audio::AudioDeviceRegistration registration(device);
  auto engine = makeEngine(devices::HALAudioEngine::IOThreadScheduling::leaveAlone);
  engine->startSingleDevice(registration.id());
  for (auto _ : state) device->runCycles(1);
  state.SetItemsProcessed(state.iterations());
  state.counters["frames/cycle"] = 256;
  engine->stop();
}
BENCHMARK(BM_DuplexCycle128x256)->Unit(benchmark::kMicrosecond);

// A paced device changes its rate; the clock runs from the notification to
// the first callback of the unit the restart built (seen by the cycle hook
// of the first cycle after the restart's last status).
void BM_RateNotificationToFirstCallback(benchmark::State& state) {
  audio::AudioComponentPublication publication(std::make_shared<audio::DeviceIOProcAudioUnitComponent>());
  auto device = std::make_shared<audio::FakeAudioDevice>(config(audio::FakeAudioClock::paced));
  std::mutex mutex;
  std::condition_variable changed;
  std::atomic<bool> restarted{false};
  std::atomic<bool> called{false};
  std::chrono::steady_clock::time_point firstCallback;
  device->setCycleHook([&](const audio::FakeAudioCycle&) {
    if (restarted.load(std::memory_order_acquire) && !called.exchange(true)) {
      firstCallback = std::chrono::steady_clock::now();
      std::lock_guard lock(mutex);
      changed.notify_all();
    }
  });
  audio::AudioDeviceRegistration registration(device);
  auto engine = makeEngine(devices::HALAudioEngine::IOThreadScheduling::applyRealtimePolicy);
  engine->setOnStatus([&](const std::string& text) {
    if (text.rfind("HAL AudioUnit output restarted", 0) == 0) restarted.store(true, std::memory_order_release);
  });
  engine->startSingleDevice(registration.id());
  double rate = 44100;
  for (auto _ : state) {
    restarted = false;
    called = false;
    const auto begin = std::chrono::steady_clock::now();
    audio::setPropertyData(registration.id(), audio::globalProperty(audio::AudioDeviceProperty::kNominalSampleRate),
                           sizeof rate, &rate);
    std::unique_lock lock(mutex);
    changed.wait_for(lock, std::chrono::seconds(5), [&] { return called.load(); });
    state.SetIterationTime(std::chrono::duration<double>(firstCallback - begin).count());
    rate = rate == 44100 ? 48000 : 44100;
    // Past the 1 s debounce without waiting for it: a fresh engine each time
    // would measure construction too, so the engine's memory is cleared by a
    // stop and start outside the timed part.
    lock.unlock();
    engine->startSingleDevice(registration.id());
    restarted = false;
  }
  engine->stop();
}
BENCHMARK(BM_RateNotificationToFirstCallback)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(20);

}  // namespace
