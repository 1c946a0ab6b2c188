// Cost and delay of one mono converter of the resampler bridge, per recipe,
// at 44.1 <-> 48 kHz in 10 ms blocks through primed converters (what the
// capture edge and the receive path run). Counters:
//   ns_per_frame   CPU time per input frame
//   latency_ms     what priming queued: the delay the converter adds
//   max_release    the most frames one call's input released, a burst
// and the cost of making and priming the converters of a 128-channel session.

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "ArdvexCore/native/ResamplerBridge.h"
#include "ArdvexCore/native/ResamplerRecipe.h"

namespace {

using ardvex::native::ResamplerRecipe;

struct BridgeDeleter {
  void operator()(ResamplerBridgeState* state) const { resamplerDestroy(state); }
};
using Bridge = std::unique_ptr<ResamplerBridgeState, BridgeDeleter>;

constexpr ResamplerRecipe kRecipes[] = {ResamplerRecipe::bits24MinimumPhase,    ResamplerRecipe::bits24LiveStopband,
                                        ResamplerRecipe::variableRatePolyphase, ResamplerRecipe::bits24SmallDft,
                                        ResamplerRecipe::bits20SmallDft,        ResamplerRecipe::bits32SmallDft,
                                        ResamplerRecipe::bits32LargeDft};

struct Pair {
  int32_t sourceRate;
  int32_t targetRate;
  int32_t blockFrames;
};
// 10 ms and 2.5 ms blocks of input; the output counts carry their fraction.
constexpr Pair kPairs[] = {{44100, 48000, 441}, {48000, 44100, 480}, {44100, 48000, 110}, {48000, 44100, 120}};

void BM_Resample(benchmark::State& state) {
  const ResamplerRecipe recipe = kRecipes[state.range(0)];
  const Pair pair = kPairs[state.range(1)];
  Bridge bridge(ardvex::native::resamplerCreateWithRecipe(pair.blockFrames, pair.sourceRate, pair.targetRate, recipe));
  if (!bridge) {
    state.SkipWithError("converter not made");
    return;
  }
  const int32_t latency = resamplerPrime(bridge.get());
  if (latency < 0) {
    state.SkipWithError("converter not primed");
    return;
  }
  std::vector<float> in(static_cast<size_t>(pair.blockFrames));
  for (size_t i = 0; i < in.size(); ++i) in[i] = 0.5f * std::sin(0.142f * static_cast<float>(i));
  std::vector<float> out(static_cast<size_t>(pair.blockFrames) * 2);

  int64_t carry = 0;
  int64_t frames = 0;
  int32_t maxRelease = 0;
  for (auto _ : state) {
    const int64_t total = int64_t{pair.blockFrames} * pair.targetRate + carry;
    const auto wanted = static_cast<int32_t>(total / pair.sourceRate);
    carry = total % pair.sourceRate;
    const int32_t before = resamplerPendingCount(bridge.get());
    const int32_t result = resamplerProcess(bridge.get(), in.data(), pair.blockFrames, out.data(), wanted);
    if (result != wanted) {
      state.SkipWithError("short block from a primed converter");
      return;
    }
    maxRelease = std::max(maxRelease, resamplerPendingCount(bridge.get()) - before + wanted);
    benchmark::DoNotOptimize(out.data());
    frames += pair.blockFrames;
  }
  state.SetLabel(std::string(ardvex::native::resamplerRecipeName(recipe)) + " " + std::to_string(pair.sourceRate) +
                 "->" + std::to_string(pair.targetRate) + " x" + std::to_string(pair.blockFrames));
  state.SetItemsProcessed(frames);
  state.counters["ns_per_frame"] =
      benchmark::Counter(static_cast<double>(frames), benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
  state.counters["latency_ms"] = 1000.0 * latency / pair.targetRate;
  state.counters["max_release"] = maxRelease;
}
BENCHMARK(BM_Resample)
    ->ArgNames({"recipe", "pair"})
    ->ArgsProduct({{0, 1, 2, 3, 4, 5, 6}, {0, 1, 2, 3}})
    ->Unit(benchmark::kMicrosecond);

// Creating and priming the converters of a 128-channel 44.1 -> 48 kHz
// session on a control thread; the peak measurement is shared, so only the
// first converter of a rate pair in the process pays for it.
void BM_CreateAndPrime128(benchmark::State& state) {
  const bool prime = state.range(0) != 0;
  for (auto _ : state) {
    std::vector<Bridge> bridges;
    bridges.reserve(128);
    for (int c = 0; c < 128; ++c) {
      bridges.emplace_back(resamplerCreate(441, 44100, 48000));
      if (prime) benchmark::DoNotOptimize(resamplerPrime(bridges.back().get()));
    }
  }
}
BENCHMARK(BM_CreateAndPrime128)->ArgName("prime")->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

}  // namespace
