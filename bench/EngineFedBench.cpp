// CPU of one pump pass of the engine-fed path at 128 channels: the pump
// moving 10 ms (480 frames at 48000 Hz) between an in-memory ring and the
// engine's render callback, transmit and receive. The counter
// "cpuPerAudioSecond" is the pump thread's CPU time per second of audio.
#include <benchmark/benchmark.h>

#include <chrono>
#include <vector>

#include "ArdvexCore/devices/ArdvexDriverPumpCycle.h"
#include "ArdvexCore/devices/HALAudioEngine.h"

namespace {

using namespace ardvex::devices;

// A ring that is always a ring ahead and takes every frame.
class MemoryTransport final : public DriverTransport {
 public:
  bool start() override { return true; }
  void stop() override {}
  uint32_t write(const float* frames, uint32_t frameCount, uint32_t channelCount, uint32_t) override {
    benchmark::DoNotOptimize(frames[static_cast<size_t>(frameCount) * channelCount - 1]);
    return frameCount;
  }
  uint32_t read(float* frames, uint32_t frameCount, uint32_t channelCount) override {
    std::fill_n(frames, static_cast<size_t>(frameCount) * channelCount, 0.25f);
    readIndex_ += frameCount;
    return frameCount;
  }
  bool isConnected() const override { return true; }
  uint32_t driverSampleRate() const override { return 48000; }
  uint32_t driverBufferFrames() const override { return 256; }
  uint64_t driverWriteIndex() const override { return readIndex_ + 1024 + 4096; }
  uint64_t appReadIndex() const override { return readIndex_; }
  uint64_t appWriteIndex() const override { return 0; }
  uint64_t driverReadIndex() const override { return 0; }
  uint64_t underrunCount() const override { return 0; }

 private:
  uint64_t readIndex_ = 0;
};

void BM_EngineFedPumpPass(benchmark::State& state) {
  const bool transmit = state.range(0) != 0;
  const bool receive = state.range(1) != 0;
  MemoryTransport transport;
  HALAudioEngine::Options options;
  options.beginActivity = [] { return -1; };
  options.driverPump.transport = &transport;
  auto engine = HALAudioEngine::create(std::move(options));
  engine->configure(480, 48000, 48000, false, 20, 10);
  ArdvexDriverPumpCycle cycle(
      transport,
      [&](const InterleavedAudioBuffer* in, InterleavedAudioBuffer* out, int64_t frames) {
        ardvex::audio::AudioBuffer ib{in ? in->channels : 0, in ? in->byteSize : 0, in ? in->data : nullptr};
        ardvex::audio::AudioBuffer ob{out ? out->channels : 0, out ? out->byteSize : 0, out ? out->data : nullptr};
        ardvex::audio::AudioBufferList il{1, &ib}, ol{1, &ob};
        engine->renderEngineFed(in ? &il : nullptr, out ? &ol : nullptr, frames);
      },
      128, 48000, transmit, receive, nullptr);
  std::chrono::nanoseconds now{0};
  cycle.begin(now);
  // The capture ring is drained by nobody here: keep it from filling by
  // starting the bridge's runtime as the engine-fed start does.
  engine->compatibility().attachToAudioUnit(0, 0);
  for (auto _ : state) {
    now += std::chrono::milliseconds(10);
    cycle.pass(now);
  }
  engine->compatibility().stop();
  state.counters["cpuPerAudioSecond"] =
      benchmark::Counter(static_cast<double>(state.iterations()) * 0.01, benchmark::Counter::kIsRate |
                                                                             benchmark::Counter::kInvert);
}
BENCHMARK(BM_EngineFedPumpPass)->Args({1, 0})->Args({0, 1})->Args({1, 1})->UseRealTime();

}  // namespace
