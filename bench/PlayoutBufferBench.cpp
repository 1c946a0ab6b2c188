// Playout ring cost per 128-frame block: the receive path's positioned write
// and the output path's interpolated read, for a stereo source and for the
// largest (128-channel) one. The budget that matters is write + read of a
// 128-channel block well inside one 2.7 ms period at 48 kHz.

#include <benchmark/benchmark.h>

#include <cstdint>
#include <vector>

#include "ArdvexCore/native/RTFloatAudioBlock.h"
#include "ArdvexCore/policies/ContinuousPlayoutBuffer.h"

namespace {

constexpr int64_t kBlockFrames = 128;
constexpr int64_t kCapacityFrames = 5760;

struct Fixture {
  explicit Fixture(int64_t channels)
      : buffer(channels, kCapacityFrames),
        block(channels, kBlockFrames),
        outputs(static_cast<size_t>(channels), std::vector<float>(kBlockFrames)) {
    for (int64_t c = 0; c < channels; ++c) {
      block.channelValid()[c] = 1;
      for (int64_t i = 0; i < kBlockFrames; ++i) block.channelSamples(c)[i] = 0.001f * static_cast<float>(i + c);
    }
    for (auto& out : outputs) pointers.push_back(out.data());
  }

  void write() {
    benchmark::DoNotOptimize(buffer.writePositioned(next, kBlockFrames, block.channelCount(), block));
    next += kBlockFrames;
  }

  void read(double step) {
    benchmark::DoNotOptimize(
        buffer.read(pointers.data(), static_cast<int64_t>(pointers.size()), kBlockFrames, step));
    benchmark::ClobberMemory();
  }

  ardvex::ContinuousPlayoutBuffer buffer;
  ardvex::native::RTFloatAudioBlock block;
  std::vector<std::vector<float>> outputs;
  std::vector<float*> pointers;
  int64_t next = 0;
};

// Keeps a few blocks buffered so that every read finds its frames; the read
// step is 1 (integer positions, plain copies) or slightly above 1, as drift
// correction runs it (every frame interpolated).
void BM_WriteThenRead(benchmark::State& state, double step) {
  Fixture fixture(state.range(0));
  for (int i = 0; i < 4; ++i) fixture.write();
  for (auto _ : state) {
    fixture.write();
    fixture.read(step);
    if (fixture.buffer.bufferedFrames() > 8 * kBlockFrames) fixture.buffer.requestDrop(kBlockFrames);
  }
  state.SetItemsProcessed(state.iterations());
}

void BM_Write(benchmark::State& state) {
  Fixture fixture(state.range(0));
  for (auto _ : state) {
    fixture.write();
    // Keep the reader just behind so that no write is refused.
    fixture.buffer.readerAdvance(static_cast<double>(kBlockFrames));
  }
  state.SetItemsProcessed(state.iterations());
}

void BM_Read(benchmark::State& state, double step) {
  Fixture fixture(state.range(0));
  for (int i = 0; i < 40; ++i) fixture.write();
  int64_t reads = 0;
  for (auto _ : state) {
    fixture.read(step);
    if (++reads == 30) {
      // Rewind the reader before it runs dry; outside the timed region.
      state.PauseTiming();
      fixture.buffer.reset();
      fixture.next = 0;
      for (int i = 0; i < 40; ++i) fixture.write();
      reads = 0;
      state.ResumeTiming();
    }
  }
  state.SetItemsProcessed(state.iterations());
}

BENCHMARK(BM_Write)->Arg(2)->Arg(128);
BENCHMARK_CAPTURE(BM_Read, integer, 1.0)->Arg(2)->Arg(128);
BENCHMARK_CAPTURE(BM_Read, interpolated, 1.0001)->Arg(2)->Arg(128);
BENCHMARK_CAPTURE(BM_WriteThenRead, integer, 1.0)->Arg(2)->Arg(128);
BENCHMARK_CAPTURE(BM_WriteThenRead, interpolated, 1.0001)->Arg(2)->Arg(128);

}  // namespace
