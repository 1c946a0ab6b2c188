#include "ArdvexCore/native/ResamplerBridge.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <memory>
#include <numbers>
#include <random>
#include <string>
#include <utility>
#include <thread>
#include <vector>

#include "testsupport/AllocationCounter.h"

namespace ardvex::native {
namespace {

struct BridgeDeleter {
  void operator()(ResamplerBridgeState* state) const { resamplerDestroy(state); }
};
using Bridge = std::unique_ptr<ResamplerBridgeState, BridgeDeleter>;

Bridge makeBridge(int32_t maxInputFrames, double sourceRate, double targetRate) {
  return Bridge(resamplerCreate(maxInputFrames, sourceRate, targetRate));
}

// Made and primed, or nullptr.
Bridge makePrimedBridge(int32_t maxInputFrames, double sourceRate, double targetRate) {
  Bridge bridge = makeBridge(maxInputFrames, sourceRate, targetRate);
  if (bridge && resamplerPrime(bridge.get()) <= 0) bridge.reset();
  return bridge;
}

// Output frames owed for `inputFrames` more input at the nominal ratio, the
// fraction carried to the next block so that nothing is gained or lost.
struct RateCarry {
  int64_t sourceRate;
  int64_t targetRate;
  int64_t carry = 0;

  int32_t next(int32_t inputFrames) {
    const int64_t total = int64_t{inputFrames} * targetRate + carry;
    carry = total % sourceRate;
    return static_cast<int32_t>(total / sourceRate);
  }
};

TEST(ResamplerBridgeTest, CreationRefusesWhatCannotConvert) {
  struct Case {
    const char* name;
    int32_t maxInputFrames;
    double sourceRate;
    double targetRate;
  };
  const Case cases[] = {
      {"no input room", 0, 44100, 48000},
      {"negative input room", -5, 44100, 48000},
      {"zero source rate", 441, 0, 48000},
      {"negative target rate", 441, 44100, -48000},
      {"NaN rate", 441, std::numeric_limits<double>::quiet_NaN(), 48000},
      {"infinite rate", 441, 44100, std::numeric_limits<double>::infinity()},
      {"rates further apart than any two devices", 441, 1, 48000},
      {"the same, downward", 441, 48000, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(resamplerCreate(c.maxInputFrames, c.sourceRate, c.targetRate), nullptr);
  }
  resamplerDestroy(nullptr);
  resamplerClear(nullptr);
  resamplerFreeBuffers(nullptr);
  EXPECT_EQ(resamplerPrime(nullptr), -1);
  EXPECT_EQ(resamplerPendingCount(nullptr), 0);
}

// Converters made on two threads at once, as a route update and a device
// restart make them: the library keeps one process-wide list of filter
// tables, shared between converters of the same shape and made or released
// under its own lock; each pair here needs a table of its own.
TEST(ResamplerBridgeTest, ConvertersMadeOnTwoThreadsAtOnceAreDesignedOneAtATime) {
  const std::vector<std::pair<double, double>> pairs = {
      {48000, 44100}, {44100, 96000}, {96000, 22050}, {8000, 192000}, {192000, 11025}, {16000, 176400}};
  std::vector<int> made(2, 0);
  std::vector<std::thread> threads;
  for (size_t t = 0; t < 2; ++t) {
    threads.emplace_back([&, t] {
      for (const auto& [from, to] : pairs) {
        Bridge bridge = t == 0 ? makeBridge(480, from, to) : makeBridge(480, to, from);
        made[t] += bridge ? 1 : 0;
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(made, std::vector<int>(2, static_cast<int>(pairs.size())));
}

TEST(ResamplerBridgeTest, ProcessRefusesBadArgumentsWithoutTouchingTheQueue) {
  Bridge bridge = makePrimedBridge(441, 44100, 48000);
  ASSERT_NE(bridge, nullptr);
  const int32_t queued = resamplerPendingCount(bridge.get());
  std::vector<float> in(442), out(600);
  struct Case {
    const char* name;
    ResamplerBridgeState* state;
    const float* input;
    int32_t inputCount;
    float* output;
    int32_t outputCount;
  };
  const Case cases[] = {
      {"no handle", nullptr, in.data(), 441, out.data(), 480},
      {"no input", bridge.get(), nullptr, 441, out.data(), 480},
      {"no output", bridge.get(), in.data(), 441, nullptr, 480},
      {"zero output count", bridge.get(), in.data(), 441, out.data(), 0},
      {"negative input count", bridge.get(), in.data(), -1, out.data(), 480},
      {"input above the maximum", bridge.get(), in.data(), 442, out.data(), 480},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(resamplerProcess(c.state, c.input, c.inputCount, c.output, c.outputCount), -1);
    EXPECT_EQ(resamplerPendingCount(bridge.get()), queued);
  }
}

// A fresh converter must fill its delay before it can hand out a block; how
// many calls that takes is the library's business.
TEST(ResamplerBridgeTest, UnprimedConverterAnswersNothingUntilItsDelayHasFilled) {
  Bridge bridge = makeBridge(441, 44100, 48000);
  ASSERT_NE(bridge, nullptr);
  EXPECT_EQ(resamplerLatencyFrames(bridge.get()), 0);
  std::vector<float> in(441, 0.25f), out(480);
  std::vector<float> empty(1);
  EXPECT_EQ(resamplerProcess(bridge.get(), empty.data(), 0, out.data(), 480), 0);
  EXPECT_EQ(resamplerProcess(bridge.get(), in.data(), 441, out.data(), 480), 0);
  int calls = 1;
  int32_t result = 0;
  while (result == 0 && calls < 1000) {
    result = resamplerProcess(bridge.get(), in.data(), 441, out.data(), 480);
    ++calls;
  }
  EXPECT_EQ(result, 480);
}

// After priming, a caller feeding at the nominal rate gets its full block
// from the first call on and never a 0, whatever the cut of its blocks.
TEST(ResamplerBridgeTest, PrimedConverterAnswersEveryCallInFull) {
  struct Case {
    const char* name;
    int32_t sourceRate;
    int32_t targetRate;
    int32_t maxInputFrames;
    bool randomBlocks;
  };
  const Case cases[] = {
      {"44.1k to 48k, 10 ms blocks", 44100, 48000, 441, false},
      {"48k to 44.1k, 2.5 ms blocks", 48000, 44100, 120, false},
      {"44.1k to 48k, blocks of 1 to 2880", 44100, 48000, 2880, true},
      {"96k to 48k, blocks of 1 to 960", 96000, 48000, 960, true},
      {"48k to 96k, blocks of 1 to 480", 48000, 96000, 480, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Bridge bridge = makeBridge(c.maxInputFrames, c.sourceRate, c.targetRate);
    ASSERT_NE(bridge, nullptr);
    const int32_t latency = resamplerPrime(bridge.get());
    ASSERT_GT(latency, 0);
    EXPECT_EQ(resamplerLatencyFrames(bridge.get()), latency);
    // The converter adds about 9 ms at these rates; far more would mean the
    // queue was filled from the wrong figure.
    EXPECT_LT(latency, c.targetRate / 50);

    std::mt19937 random(7);
    std::uniform_int_distribution<int32_t> blockSize(1, c.maxInputFrames);
    RateCarry owed{c.sourceRate, c.targetRate};
    std::vector<float> in(static_cast<size_t>(c.maxInputFrames)), out(static_cast<size_t>(c.maxInputFrames) * 3);
    int shortCalls = 0;
    for (int call = 0; call < 4000; ++call) {
      const int32_t frames = c.randomBlocks ? blockSize(random) : c.maxInputFrames;
      for (int32_t i = 0; i < frames; ++i) in[static_cast<size_t>(i)] = std::sin(0.01f * static_cast<float>(call + i));
      const int32_t wanted = owed.next(frames);
      if (wanted < 1) continue;  // a caller asks for at least one frame
      if (resamplerProcess(bridge.get(), in.data(), frames, out.data(), wanted) != wanted) ++shortCalls;
    }
    EXPECT_EQ(shortCalls, 0);
  }
}

TEST(ResamplerBridgeTest, QueueOverflowFailsAndKeepsTheQueue) {
  Bridge bridge = makePrimedBridge(441, 44100, 48000);
  ASSERT_NE(bridge, nullptr);
  std::vector<float> in(441, 0.5f), out(1);
  // Taking one frame per 480 produced fills the queue within a few hundred
  // calls.
  int32_t before = 0;
  int32_t result = 1;
  for (int call = 0; call < 10000 && result == 1; ++call) {
    before = resamplerPendingCount(bridge.get());
    result = resamplerProcess(bridge.get(), in.data(), 441, out.data(), 1);
  }
  ASSERT_EQ(result, -1);
  EXPECT_EQ(resamplerPendingCount(bridge.get()), before);

  // What was queued is still there to be handed out.
  std::vector<float> drained(static_cast<size_t>(before));
  EXPECT_EQ(resamplerProcess(bridge.get(), in.data(), 0, drained.data(), before), before);
}

TEST(ResamplerBridgeTest, InputOfZeroFramesStillHandsOutWhatIsQueued) {
  Bridge bridge = makePrimedBridge(441, 44100, 48000);
  ASSERT_NE(bridge, nullptr);
  std::vector<float> in(441, 0.5f), out(2000);
  ASSERT_EQ(resamplerProcess(bridge.get(), in.data(), 441, out.data(), 1), 1);
  const int32_t queued = resamplerPendingCount(bridge.get());
  ASSERT_GT(queued, 1);
  EXPECT_EQ(resamplerProcess(bridge.get(), in.data(), 0, out.data(), queued), queued);
  EXPECT_EQ(resamplerProcess(bridge.get(), in.data(), 0, out.data(), resamplerPendingCount(bridge.get()) + 1), 0);
}

// Clearing must leave no trace of earlier audio: the converter then answers
// exactly as a new one does, call for call and sample for sample.
TEST(ResamplerBridgeTest, ClearForgetsHistoryAndQueue) {
  Bridge used = makeBridge(441, 48000, 44100);
  Bridge fresh = makeBridge(441, 48000, 44100);
  ASSERT_NE(used, nullptr);
  ASSERT_NE(fresh, nullptr);
  std::mt19937 random(3);
  std::uniform_real_distribution<float> noise(-1.0f, 1.0f);
  std::vector<float> in(441), outUsed(405), outFresh(405);
  for (float& v : in) v = noise(random);
  for (int call = 0; call < 40; ++call) (void)resamplerProcess(used.get(), in.data(), 441, outUsed.data(), 405);
  ASSERT_GT(resamplerPendingCount(used.get()), 0);
  ASSERT_GT(resamplerPrime(used.get()), 0);
  resamplerClear(used.get());
  EXPECT_EQ(resamplerPendingCount(used.get()), 0);
  EXPECT_EQ(resamplerLatencyFrames(used.get()), 0);

  for (int call = 0; call < 40; ++call) {
    SCOPED_TRACE(call);
    for (size_t i = 0; i < in.size(); ++i) in[i] = (call == 0 && i == 10) ? 1.0f : 0.0f;
    const int32_t a = resamplerProcess(used.get(), in.data(), 441, outUsed.data(), 405);
    const int32_t b = resamplerProcess(fresh.get(), in.data(), 441, outFresh.data(), 405);
    ASSERT_EQ(a, b);
    if (a > 0) {
      ASSERT_EQ(outUsed, outFresh);
    }
  }
}

// The best-fitting sine of `frequency` to y[first ...]: a sin(wn) +
// b cos(wn), its amplitude and the RMS of what is left.
struct SineFit {
  double a;
  double b;
  double amplitude;
  double residual;
};
SineFit fitSine(const std::vector<float>& y, double frequency, double rate, size_t first) {
  const double omega = 2.0 * std::numbers::pi * frequency / rate;
  double ss = 0, sc = 0, cc = 0, ys = 0, yc = 0;
  for (size_t n = first; n < y.size(); ++n) {
    const double s = std::sin(omega * static_cast<double>(n));
    const double k = std::cos(omega * static_cast<double>(n));
    ss += s * s, sc += s * k, cc += k * k, ys += y[n] * s, yc += y[n] * k;
  }
  const double det = ss * cc - sc * sc;
  const double a = (ys * cc - yc * sc) / det;
  const double b = (yc * ss - ys * sc) / det;
  double residual = 0;
  for (size_t n = first; n < y.size(); ++n) {
    const double e = y[n] - (a * std::sin(omega * static_cast<double>(n)) + b * std::cos(omega * static_cast<double>(n)));
    residual += e * e;
  }
  return {a, b, std::hypot(a, b), std::sqrt(residual / static_cast<double>(y.size() - first))};
}

// A -6 dBFS 1 kHz tone through a primed converter against the ideal tone at
// the target rate, delayed by the converter's delay as measured from the
// output's phase.
TEST(ResamplerBridgeTest, SineComesOutCleanAfterTheReportedDelay) {
  struct Case {
    const char* name;
    int32_t sourceRate;
    int32_t targetRate;
    int32_t blockFrames;
  };
  const Case cases[] = {
      {"44.1k to 48k", 44100, 48000, 441},
      {"48k to 44.1k", 48000, 44100, 480},
      {"96k to 48k", 96000, 48000, 960},
  };
  constexpr double kFrequency = 1000.0;
  constexpr double kAmplitude = 0.5;
  const double kResidualLimit = std::pow(10.0, -110.0 / 20.0);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Bridge bridge = makeBridge(c.blockFrames, c.sourceRate, c.targetRate);
    ASSERT_NE(bridge, nullptr);
    const int32_t latency = resamplerPrime(bridge.get());
    ASSERT_GT(latency, 0);

    RateCarry owed{c.sourceRate, c.targetRate};
    std::vector<float> in(static_cast<size_t>(c.blockFrames)), block(static_cast<size_t>(c.blockFrames) * 2);
    std::vector<float> out;
    int64_t inputFrame = 0;
    for (int call = 0; call < c.sourceRate / c.blockFrames; ++call) {  // one second
      for (float& v : in) {
        v = static_cast<float>(kAmplitude * std::sin(2.0 * std::numbers::pi * kFrequency *
                                                     static_cast<double>(inputFrame++) / c.sourceRate));
      }
      const int32_t wanted = owed.next(c.blockFrames);
      ASSERT_EQ(resamplerProcess(bridge.get(), in.data(), c.blockFrames, block.data(), wanted), wanted);
      out.insert(out.end(), block.begin(), block.begin() + wanted);
    }

    // Past the delay and the filter's ring at the tone's abrupt start.
    const size_t first = static_cast<size_t>(latency) + static_cast<size_t>(c.targetRate / 20);
    ASSERT_LT(first + 1000, out.size());
    const double omega = 2.0 * std::numbers::pi * kFrequency / c.targetRate;
    const SineFit fit = fitSine(out, kFrequency, c.targetRate, first);
    const double a = fit.a;  // kAmplitude cos(omega D)
    const double b = fit.b;  // -kAmplitude sin(omega D)
    // The phase gives the delay modulo one period; the reported latency
    // picks the period. The filter is linear phase and the converter kept
    // aligned: every frequency comes through exactly the reported latency
    // late.
    const double period = c.targetRate / kFrequency;
    double delay = std::atan2(-b, a) / omega;
    delay += period * std::round((latency - delay) / period);
    EXPECT_NEAR(delay, latency, 1e-3);

    double residual = 0;
    for (size_t n = first; n < out.size(); ++n) {
      const double ideal = kAmplitude * std::sin(omega * (static_cast<double>(n) - delay));
      residual += (out[n] - ideal) * (out[n] - ideal);
    }
    residual = std::sqrt(residual / static_cast<double>(out.size() - first));
    EXPECT_LT(residual, kResidualLimit) << 20.0 * std::log10(residual) << " dBFS";
  }
}

// `input` at sourceRate through a primed converter in 10 ms blocks.
std::vector<float> convert(const std::vector<float>& input, int32_t sourceRate, int32_t targetRate) {
  const int32_t block = sourceRate / 100;
  Bridge bridge = makePrimedBridge(block, sourceRate, targetRate);
  if (!bridge) return {};
  RateCarry owed{sourceRate, targetRate};
  std::vector<float> out;
  std::vector<float> chunk(static_cast<size_t>(block) * 2);
  for (size_t at = 0; at + static_cast<size_t>(block) <= input.size(); at += static_cast<size_t>(block)) {
    const int32_t wanted = owed.next(block);
    if (resamplerProcess(bridge.get(), input.data() + at, block, chunk.data(), wanted) != wanted) return {};
    out.insert(out.end(), chunk.begin(), chunk.begin() + wanted);
  }
  return out;
}

// What a live road needs of its converters: tones from 20 Hz to 20 kHz come
// through 48 -> 44.1 -> 48 kHz within 0.1 dB of their level, a 1 kHz tone
// 90 dB above what the two conversions add, and each conversion between
// 44.1 and 48 kHz delays by less than 5 ms (the filter with its stop band at
// Nyquist added about 9 ms a stage, more than the 2.5 ms road's whole
// receive buffer).
TEST(ResamplerBridgeTest, LiveConverterKeepsTheBandAndAddsUnderFiveMilliseconds) {
  for (const auto& [source, target] : {std::pair{44100, 48000}, std::pair{48000, 44100}}) {
    SCOPED_TRACE(std::to_string(source) + " -> " + std::to_string(target));
    Bridge bridge = makePrimedBridge(source / 100, source, target);
    ASSERT_NE(bridge, nullptr);
    EXPECT_LT(resamplerLatencyFrames(bridge.get()), target / 200);
  }
  constexpr double kAmplitude = 0.5;
  for (const double frequency : {20.0, 100.0, 1000.0, 5000.0, 10000.0, 15000.0, 18000.0, 19000.0, 20000.0}) {
    SCOPED_TRACE(frequency);
    std::vector<float> tone(48000);
    for (size_t n = 0; n < tone.size(); ++n) {
      tone[n] = static_cast<float>(kAmplitude * std::sin(2.0 * std::numbers::pi * frequency * static_cast<double>(n) / 48000.0));
    }
    const std::vector<float> back = convert(convert(tone, 48000, 44100), 44100, 48000);
    ASSERT_GT(back.size(), 36000u);
    // Past both delays and the ring of the tone's abrupt start.
    const SineFit fit = fitSine(back, frequency, 48000, 12000);
    EXPECT_NEAR(20.0 * std::log10(fit.amplitude / kAmplitude), 0.0, 0.1);
    if (frequency == 1000.0) {
      const double snr = 20.0 * std::log10(fit.amplitude / std::numbers::sqrt2 / fit.residual);
      EXPECT_GE(snr, 90.0);
    }
  }
}

// Create and prime on this (control) thread; the processing thread then
// converts without allocating. The counter sees operator new and, once the
// test support counts them, malloc and friends, which the library uses.
TEST(ResamplerBridgeTest, PrimedConverterDoesNotAllocateOnTheProcessingThread) {
  Bridge bridge = makePrimedBridge(2880, 44100, 48000);
  ASSERT_NE(bridge, nullptr);
  std::vector<float> in(2880, 0.1f), out(4000);

  uint64_t allocations = 0;
  int shortCalls = 0;
  std::thread processing([&] {
    test::AllocationCounter counter;
    RateCarry owed{44100, 48000};
    for (int call = 0; call < 3000; ++call) {
      const int32_t frames = 1 + (call * 769) % 2880;  // sweeps every phase of the block cut
      const int32_t wanted = owed.next(frames);
      if (wanted < 1) continue;
      if (resamplerProcess(bridge.get(), in.data(), frames, out.data(), wanted) != wanted) ++shortCalls;
    }
    allocations = counter.count();
  });
  processing.join();
  EXPECT_EQ(shortCalls, 0);
  EXPECT_EQ(allocations, 0u);
}

}  // namespace
}  // namespace ardvex::native
