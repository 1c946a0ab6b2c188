// Cost and delay of sample-rate conversion and of the drift read, at 44.1
// <-> 48 kHz in 10 ms and 2.5 ms blocks through primed converters (what the
// capture edge and the receive path run), beside libsoxr's minimum-phase
// filter, which the bridge used before (linked here only, for the
// comparison). Counters:
//   ns_per_frame   CPU time per output frame (and per channel where a case
//                  has several)
//   latency_frames what priming queued: the delay the converter adds
// BM_ConvertAndDriftRead: what a receiver pays per output frame and channel
// for a stream of 8 or 128 channels at another rate than its output's (48
// kHz rendered at 44.1 kHz, 44.1 kHz at 48 kHz, 96 kHz at 48) whose
// sender's clock runs 100 ppm fast, in the two ways a synchronised stream
// can be played:
// two filters in series (every channel converted to the output's rate by
// its own fixed-ratio converter, as the drain converts a released block,
// into the playout ring, then read back through the band-limited drift
// read), or one (the ring holds the stream at its own rate and its reader's
// filter, made for the ratio of the two rates, converts and follows the
// drift at once). Beside them the drift read of a stream at the output's
// rate, which pays one filter too.

#include <soxr.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "ArdvexCore/native/BandLimitedReader.h"
#include "ArdvexCore/native/RTFloatAudioBlock.h"
#include "ArdvexCore/native/ResamplerBridge.h"
#include "ArdvexCore/native/ResamplerRecipe.h"
#include "ArdvexCore/policies/ContinuousPlayoutBuffer.h"

namespace {

using ardvex::native::ResamplerRecipe;

struct BridgeDeleter {
  void operator()(ResamplerBridgeState* state) const { resamplerDestroy(state); }
};
using Bridge = std::unique_ptr<ResamplerBridgeState, BridgeDeleter>;

// The shipped filter and two shorter ones, for the trade of delay and band
// against cost.
constexpr ResamplerRecipe kRecipes[] = {ardvex::native::kStreamingResamplerRecipe,
                                        {32, 0.93, "zita-hl32-fr0.93"},
                                        {24, 0.93, "zita-hl24-fr0.93"}};

struct Pair {
  int32_t sourceRate;
  int32_t targetRate;
  int32_t blockFrames;
};
// 10 ms and 2.5 ms blocks of input; the output counts carry their fraction.
constexpr Pair kPairs[] = {{44100, 48000, 441}, {48000, 44100, 480}, {44100, 48000, 110}, {48000, 44100, 120}};

std::string pairLabel(const Pair& pair) {
  return std::to_string(pair.sourceRate) + "->" + std::to_string(pair.targetRate) + " x" +
         std::to_string(pair.blockFrames);
}

// Output frames owed for one block, the fraction carried.
struct Owed {
  const Pair& pair;
  int64_t carry = 0;
  int32_t next() {
    const int64_t total = int64_t{pair.blockFrames} * pair.targetRate + carry;
    carry = total % pair.sourceRate;
    return static_cast<int32_t>(total / pair.sourceRate);
  }
};

void BM_Resample(benchmark::State& state) {
  const ResamplerRecipe recipe = kRecipes[state.range(0)];
  const Pair pair = kPairs[state.range(1)];
  Bridge bridge(ardvex::native::resamplerCreateWithRecipe(pair.blockFrames, pair.sourceRate, pair.targetRate, recipe));
  const int32_t latency = bridge ? resamplerPrime(bridge.get()) : -1;
  if (latency < 0) {
    state.SkipWithError("converter not made or primed");
    return;
  }
  std::vector<float> in(static_cast<size_t>(pair.blockFrames));
  for (size_t i = 0; i < in.size(); ++i) in[i] = 0.5f * std::sin(0.142f * static_cast<float>(i));
  std::vector<float> out(static_cast<size_t>(pair.blockFrames) * 2);
  Owed owed{pair};
  int64_t frames = 0;
  for (auto _ : state) {
    const int32_t wanted = owed.next();
    if (resamplerProcess(bridge.get(), in.data(), pair.blockFrames, out.data(), wanted) != wanted) {
      state.SkipWithError("short block from a primed converter");
      return;
    }
    benchmark::DoNotOptimize(out.data());
    frames += wanted;
  }
  state.SetLabel(std::string(recipe.name) + " " + pairLabel(pair));
  state.counters["ns_per_frame"] =
      benchmark::Counter(static_cast<double>(frames), benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
  state.counters["latency_frames"] = latency;
}
BENCHMARK(BM_Resample)->ArgNames({"recipe", "pair"})->ArgsProduct({{0, 1, 2}, {0, 1, 2, 3}})->Unit(benchmark::kMicrosecond);

// libsoxr as the bridge ran it before: 24-bit quality, minimum phase, 256
// point DFTs, the stop band from 1.08 of the lower Nyquist. Its delay is
// what soxr_delay reports after a second of input, the peak of its bursts
// left out (the bridge queued that too, 154 / 120 frames in all).
void BM_ResampleLibsoxr(benchmark::State& state) {
  const Pair pair = kPairs[state.range(0)];
  const soxr_io_spec_t io = soxr_io_spec(SOXR_FLOAT32_I, SOXR_FLOAT32_I);
  soxr_quality_spec_t quality = soxr_quality_spec(SOXR_24_BITQ | SOXR_MINIMUM_PHASE, 0);
  quality.stopband_begin = 1.08;
  soxr_runtime_spec_t runtime = soxr_runtime_spec(1);
  runtime.log2_min_dft_size = 8;
  runtime.log2_large_dft_size = 8;
  soxr_error_t error = nullptr;
  soxr_t converter = soxr_create(pair.sourceRate, pair.targetRate, 1, &error, &io, &quality, &runtime);
  if (converter == nullptr || error != nullptr) {
    state.SkipWithError("libsoxr converter not made");
    return;
  }
  std::vector<float> in(static_cast<size_t>(pair.blockFrames));
  for (size_t i = 0; i < in.size(); ++i) in[i] = 0.5f * std::sin(0.142f * static_cast<float>(i));
  std::vector<float> out(static_cast<size_t>(pair.blockFrames) * 4);
  for (int i = 0; i < 200; ++i) {
    size_t used = 0, released = 0;
    soxr_process(converter, in.data(), in.size(), &used, out.data(), out.size(), &released);
  }
  int64_t frames = 0;
  for (auto _ : state) {
    size_t used = 0, released = 0;
    soxr_process(converter, in.data(), in.size(), &used, out.data(), out.size(), &released);
    benchmark::DoNotOptimize(out.data());
    frames += static_cast<int64_t>(released);
  }
  state.SetLabel("libsoxr-24bit-minphase " + pairLabel(pair));
  state.counters["ns_per_frame"] =
      benchmark::Counter(static_cast<double>(frames), benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
  state.counters["latency_frames"] = soxr_delay(converter);
  soxr_delete(converter);
}
BENCHMARK(BM_ResampleLibsoxr)->ArgName("pair")->DenseRange(0, 3)->Unit(benchmark::kMicrosecond);

// 2.5 ms blocks of a stream of `channels` channels rendered in 128-frame
// calls with a sender 100 ppm fast: per block, the stream into the playout
// ring (through a converter per channel for the two-filter way), and the
// ring read back through the drift read.
enum class Way { driftOnly, twoFilters, oneFilter };
struct ConvertCase {
  Way way;
  int32_t streamRate;
  int32_t outputRate;
  const char* label;
};
constexpr ConvertCase kConvertCases[] = {
    {Way::driftOnly, 48000, 48000, "drift read at 48k"},
    {Way::twoFilters, 48000, 44100, "48k->44.1k, two filters"},
    {Way::oneFilter, 48000, 44100, "48k->44.1k, one filter"},
    {Way::twoFilters, 44100, 48000, "44.1k->48k, two filters"},
    {Way::oneFilter, 44100, 48000, "44.1k->48k, one filter"},
    {Way::twoFilters, 96000, 48000, "96k->48k, two filters"},
    {Way::oneFilter, 96000, 48000, "96k->48k, one filter"},
};

void BM_ConvertAndDriftRead(benchmark::State& state) {
  const auto channels = state.range(0);
  const ConvertCase tc = kConvertCases[state.range(1)];
  const bool convert = tc.way == Way::twoFilters;
  const int32_t block = tc.streamRate / 400;  // 2.5 ms of the stream
  const Pair pair{tc.streamRate, tc.outputRate, block};
  std::vector<Bridge> bridges;
  for (int64_t c = 0; convert && c < channels; ++c) {
    bridges.emplace_back(resamplerCreate(block, pair.sourceRate, pair.targetRate));
    if (!bridges.back() || resamplerPrime(bridges.back().get()) < 0) {
      state.SkipWithError("converter not made");
      return;
    }
  }
  ardvex::ContinuousPlayoutBuffer ring(channels, 1 << 14);
  if (tc.way == Way::oneFilter) {
    auto filter = std::make_unique<ardvex::native::BandLimitedReader>(
        channels, static_cast<double>(tc.streamRate) / static_cast<double>(tc.outputRate));
    if (!ring.offerReadFilter(filter)) {
      state.SkipWithError("filter not taken");
      return;
    }
  }
  ardvex::native::RTFloatAudioBlock blockStore(channels, block + 16);
  std::vector<float> in(static_cast<size_t>(block));
  for (int32_t i = 0; i < block; ++i) in[static_cast<size_t>(i)] = 0.5f * std::sin(0.142f * static_cast<float>(i));
  std::vector<std::vector<float>> out(static_cast<size_t>(channels), std::vector<float>(256));
  std::vector<float*> outputs;
  for (auto& o : out) outputs.push_back(o.data());
  Owed owed{pair};
  int64_t written = 0;
  int64_t read = 0;
  const double step = 1.0001;
  // The ring's frames a block brings, and the cushion the reads keep: a few
  // blocks behind the writer.
  const auto writeBlock = [&] {
    const int32_t frames = convert ? owed.next() : block;
    for (int64_t c = 0; c < channels; ++c) {
      blockStore.channelValid()[c] = 1;
      if (convert) {
        resamplerProcess(bridges[static_cast<size_t>(c)].get(), in.data(), block, blockStore.channelSamples(c),
                         frames);
      } else {
        std::copy(in.begin(), in.end(), blockStore.channelSamples(c));
      }
    }
    ring.writePositioned(written, frames, channels, blockStore);
    written += frames;
  };
  for (int i = 0; i < 8; ++i) writeBlock();
  for (auto _ : state) {
    writeBlock();
    while (ring.writeFrame() - ring.readFrameWhole() > 6 * block) {
      read += ring.read(outputs.data(), channels, 128, step);
    }
    benchmark::ClobberMemory();
  }
  state.SetLabel(std::string(tc.label) + ", " + std::to_string(channels) + " ch");
  state.counters["ns_per_frame"] = benchmark::Counter(static_cast<double>(read * channels),
                                                      benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_ConvertAndDriftRead)->ArgNames({"channels", "case"})->ArgsProduct({{8, 128}, {0, 1, 2, 3, 4, 5, 6}});

}  // namespace
