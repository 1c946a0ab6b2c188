#include "ArdvexCore/native/ResamplerBridge.h"

#include <soxr.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <mutex>
#include <optional>
#include <vector>

#include "ArdvexCore/native/ResamplerRecipe.h"

struct ResamplerBridgeState {
  soxr_t converter;
  // The queue: converted frames not yet handed out, valid at its front.
  float* pending;
  int32_t pendingCount;
  int32_t pendingCapacity;
  int32_t maxInputFrames;
  // Set by priming; 0 while the converter is not primed.
  int32_t latencyFrames;
  double sourceRate;
  double targetRate;
  ardvex::native::ResamplerRecipe recipe;
};

namespace ardvex::native {
namespace {

std::mutex& filterDesignLock() {
  static std::mutex lock;
  return lock;
}

// Largest hold-back seen for any rate pair, in frames at the lower of the two
// rates: about 600 (8 kHz, 70 ms). The queue starts with room for four times
// this bound; priming measures the real figure and grows the queue if short.
constexpr double kHoldBackBoundLowerRateFrames = 1024.0;

// Priming gives up rather than loop for ever on a converter that never
// settles; 2^26 frames is over twenty minutes at 48 kHz.
constexpr int64_t kPrimeInputLimitFrames = int64_t{1} << 26;

// Beyond four calls' worth, the stretch of silence that priming starts with:
// more than the 16 KiB below which the library's internal queues grow.
constexpr int64_t kPrimeLongStretchFrames = 8192;

// The hold-back drifts through a cycle that can take most of a second of
// input (8 kHz -> 48 kHz); its peak is looked for over this much input, one
// frame at a time, and 1 % is added for a slower cycle's higher peak (about
// 0.4 % more was seen over 20 s than over 1 s at 11025 -> 48000).
constexpr double kPeakSearchSeconds = 1.0;
constexpr double kPeakMarginRatio = 0.01;

// Rates further apart than any two audio devices (8 kHz against 768 kHz is
// 96): a converter between a guard rate of 1 Hz and 48 kHz would make 48,000
// frames of every frame it primes with, gigabytes before it is ready.
constexpr double kMaxRateRatio = 256;

// Where the live recipes' stop band begins, in Nyquists of the lower rate:
// the filter may let through what lies just above the lower Nyquist, which
// folds back above 0.92 of it (above 20.2 kHz at 44.1 kHz), out of the band
// that is kept flat. The transition twice as wide halves the filter, and
// with it the delay.
constexpr double kLiveStopbandBegin = 1.08;

struct RecipeSettings {
  unsigned long quality;  // with the phase bits of the recipe
  unsigned log2DftSize;   // 0: the library's own sizes
  double stopbandBegin;   // in Nyquists of the lower rate; 1: no aliasing at all
  unsigned long flags = 0;
};

RecipeSettings settingsOf(ResamplerRecipe recipe) {
  switch (recipe) {
    case ResamplerRecipe::bits24LiveStopband:
      return {SOXR_24_BITQ | SOXR_LINEAR_PHASE, 8, kLiveStopbandBegin};
    case ResamplerRecipe::bits24MinimumPhase:
      return {SOXR_24_BITQ | SOXR_MINIMUM_PHASE, 8, kLiveStopbandBegin};
    case ResamplerRecipe::variableRatePolyphase:
      return {SOXR_24_BITQ, 8, 1.0, SOXR_VR};
    case ResamplerRecipe::bits24SmallDft:
      return {SOXR_24_BITQ, 8, 1.0};
    case ResamplerRecipe::bits20SmallDft:
      return {SOXR_20_BITQ, 8, 1.0};
    case ResamplerRecipe::bits32SmallDft:
      return {SOXR_32_BITQ, 8, 1.0};
    case ResamplerRecipe::bits32LargeDft:
      return {SOXR_32_BITQ, 0, 1.0};
  }
  return {SOXR_24_BITQ, 8, 1.0};
}

bool validRate(double rate) { return std::isfinite(rate) && rate > 0.0; }

// Target frames one call of `inputFrames` yields at most, rounded up, plus
// one for the fraction a previous call left.
int64_t maxOutputFrames(int64_t inputFrames, double sourceRate, double targetRate) {
  return static_cast<int64_t>(std::ceil(static_cast<double>(inputFrames) * targetRate / sourceRate)) + 1;
}

// Room for several calls' output on top of a full hold-back: the converter
// releases a burst as large as most of its hold-back at once. 0 when that
// does not fit the int32 counts.
int32_t queueCapacityFor(int64_t outputFrames, double holdBackFrames) {
  const double wanted = 4.0 * (static_cast<double>(outputFrames) + std::ceil(holdBackFrames));
  if (!(wanted <= static_cast<double>(std::numeric_limits<int32_t>::max()))) return 0;
  return static_cast<int32_t>(wanted);
}

// The peak hold-back of a converter depends only on its recipe and rates, so
// it is measured once per process for each pair (a session's 128 channels
// share one measurement). Priming runs on control threads only; the lock is
// never near a realtime path.
struct PeakHoldBack {
  double sourceRate;
  double targetRate;
  ResamplerRecipe recipe;
  double frames;
};

class PeakHoldBackTable {
 public:
  std::optional<double> find(const ResamplerBridgeState& state) {
    std::lock_guard lock(mutex_);
    for (const PeakHoldBack& entry : entries_) {
      if (entry.sourceRate == state.sourceRate && entry.targetRate == state.targetRate &&
          entry.recipe == state.recipe) {
        return entry.frames;
      }
    }
    return std::nullopt;
  }

  void remember(const ResamplerBridgeState& state, double frames) {
    std::lock_guard lock(mutex_);
    // A handful of pairs in practice; the bound only guards against a caller
    // walking through rates.
    if (entries_.size() >= kMaxEntries) entries_.erase(entries_.begin());
    entries_.push_back({state.sourceRate, state.targetRate, state.recipe, frames});
  }

 private:
  static constexpr size_t kMaxEntries = 64;
  std::mutex mutex_;
  std::vector<PeakHoldBack> entries_;
};

PeakHoldBackTable& peakHoldBackTable() {
  static PeakHoldBackTable table;
  return table;
}

// Runs the converter over all `count` input frames, appending what it
// releases to the queue behind its first `queued` frames. Returns the new
// queue length, or -1 on a converter error or when the queue has no room for
// the output (what was written past `queued` then means nothing).
int64_t convertInto(ResamplerBridgeState* state, const float* input, int32_t count, int32_t queued) {
  int64_t filled = queued;
  int32_t consumed = 0;
  // The converter takes input only as far as its output has room, so one
  // call may leave input behind; an input count of 0 still runs it once so
  // that it can release what it holds.
  do {
    size_t used = 0;
    size_t released = 0;
    const auto room = static_cast<size_t>(state->pendingCapacity - filled);
    if (soxr_process(state->converter, input + consumed, static_cast<size_t>(count - consumed), &used,
                     state->pending + filled, room, &released) != nullptr) {
      return -1;
    }
    consumed += static_cast<int32_t>(used);
    filled += static_cast<int64_t>(released);
    if (used == 0 && released == 0 && consumed < count) return -1;
  } while (consumed < count);
  return filled;
}

// Feeds `count` frames of silence in one go, throwing the output away as it
// comes (the queue is only scratch here). Returns the frames released, or -1.
int64_t feedSilence(ResamplerBridgeState* state, const float* silence, int32_t count) {
  int64_t released = 0;
  int32_t consumed = 0;
  do {
    size_t used = 0;
    size_t out = 0;
    if (soxr_process(state->converter, silence + consumed, static_cast<size_t>(count - consumed), &used,
                     state->pending, static_cast<size_t>(state->pendingCapacity), &out) != nullptr) {
      return -1;
    }
    consumed += static_cast<int32_t>(used);
    released += static_cast<int64_t>(out);
    if (used == 0 && out == 0 && consumed < count) return -1;
  } while (consumed < count);
  return released;
}

// The hold-back after a call (soxr_delay, in target frames) is a function of
// how much input the converter has had since it was cleared, whatever the
// cut into calls; stepping one frame at a time therefore finds its peak.
std::optional<double> measurePeakHoldBack(ResamplerBridgeState* state, const float* silence) {
  const auto frames = static_cast<int64_t>(std::ceil(kPeakSearchSeconds * state->sourceRate));
  double peak = soxr_delay(state->converter);
  for (int64_t i = 0; i < frames; ++i) {
    if (feedSilence(state, silence, 1) < 0) return std::nullopt;
    peak = std::max(peak, soxr_delay(state->converter));
  }
  return peak;
}

// Runs the converter through its allocating first calls: one stretch of
// silence far longer than any call grows its internal queues past every size
// a call of up to maxInputFrames can ask of them (they grow only while
// small), then calls of the largest size until it has released several
// bursts. Returns the largest hold-back seen, or nullopt.
std::optional<double> warmUp(ResamplerBridgeState* state, const float* silence, int32_t longFrames) {
  if (feedSilence(state, silence, longFrames) < 0) return std::nullopt;
  const double inputPerOutput = state->sourceRate / state->targetRate;
  double holdBack = soxr_delay(state->converter);
  int64_t fed = 0;
  int calls = 0;
  int releases = 0;
  for (;;) {
    const int64_t released = feedSilence(state, silence, state->maxInputFrames);
    if (released < 0) return std::nullopt;
    if (released > 0) ++releases;
    holdBack = std::max(holdBack, soxr_delay(state->converter));
    fed += state->maxInputFrames;
    ++calls;
    if (calls >= 8 && releases >= 4 && static_cast<double>(fed) >= 4.0 * holdBack * inputPerOutput) break;
    if (fed > kPrimeInputLimitFrames) return std::nullopt;
  }
  return holdBack;
}

// Leaves the queue holding silence so that queue and converter together hold
// `latency` target frames, growing the queue when it could not also take a
// full burst behind that. Returns the latency rounded up, or -1.
int32_t queueSilenceFor(ResamplerBridgeState* state, double latency) {
  const double held = soxr_delay(state->converter);
  const double queued = std::max(std::ceil(latency - held), 0.0);
  const int64_t outputFrames = maxOutputFrames(state->maxInputFrames, state->sourceRate, state->targetRate);
  const int32_t capacity = queueCapacityFor(outputFrames, latency);
  if (capacity == 0) return -1;
  if (capacity > state->pendingCapacity) {
    auto* grown = static_cast<float*>(std::malloc(static_cast<size_t>(capacity) * sizeof(float)));
    if (grown == nullptr) return -1;
    std::free(state->pending);
    state->pending = grown;
    state->pendingCapacity = capacity;
  }
  state->pendingCount = static_cast<int32_t>(queued);
  std::memset(state->pending, 0, static_cast<size_t>(state->pendingCount) * sizeof(float));
  state->latencyFrames = static_cast<int32_t>(std::ceil(queued + held));
  return state->latencyFrames;
}

}  // namespace

const char* resamplerRecipeName(ResamplerRecipe recipe) {
  switch (recipe) {
    case ResamplerRecipe::bits24LiveStopband:
      return "24bit-stop1.08";
    case ResamplerRecipe::bits24MinimumPhase:
      return "24bit-minphase-stop1.08";
    case ResamplerRecipe::variableRatePolyphase:
      return "variable-rate";
    case ResamplerRecipe::bits24SmallDft:
      return "24bit-dft256";
    case ResamplerRecipe::bits20SmallDft:
      return "20bit-dft256";
    case ResamplerRecipe::bits32SmallDft:
      return "32bit-dft256";
    case ResamplerRecipe::bits32LargeDft:
      return "32bit-default-dft";
  }
  return "unknown";
}

ResamplerBridgeState* resamplerCreateWithRecipe(int32_t maxInputFrames, double sourceRate, double targetRate,
                                                ResamplerRecipe recipe) {
  if (maxInputFrames < 1 || !validRate(sourceRate) || !validRate(targetRate)) return nullptr;
  if (std::max(sourceRate, targetRate) > kMaxRateRatio * std::min(sourceRate, targetRate)) return nullptr;

  auto* state = static_cast<ResamplerBridgeState*>(std::calloc(1, sizeof(ResamplerBridgeState)));
  if (state == nullptr) return nullptr;
  state->maxInputFrames = maxInputFrames;
  state->sourceRate = sourceRate;
  state->targetRate = targetRate;
  state->recipe = recipe;

  const double holdBound = kHoldBackBoundLowerRateFrames * targetRate / std::min(sourceRate, targetRate);
  state->pendingCapacity = queueCapacityFor(maxOutputFrames(maxInputFrames, sourceRate, targetRate), holdBound);
  if (state->pendingCapacity > 0) {
    state->pending = static_cast<float*>(std::malloc(static_cast<size_t>(state->pendingCapacity) * sizeof(float)));
  }
  if (state->pending == nullptr) {
    resamplerFreeBuffers(state);
    std::free(state);
    return nullptr;
  }

  const RecipeSettings settings = settingsOf(recipe);
  const soxr_io_spec_t io = soxr_io_spec(SOXR_FLOAT32_I, SOXR_FLOAT32_I);
  soxr_quality_spec_t quality = soxr_quality_spec(settings.quality, settings.flags);
  // The stop band cannot begin beyond the higher rate's Nyquist (the
  // library refuses the filter): between rates closer than 1.08 apart it
  // begins just below it.
  const double room = std::max(sourceRate, targetRate) / std::min(sourceRate, targetRate);
  quality.stopband_begin = std::max(1.0, std::min(settings.stopbandBegin, room - 0.005));
  soxr_runtime_spec_t runtime = soxr_runtime_spec(1);
  if (settings.log2DftSize != 0) {
    runtime.log2_min_dft_size = settings.log2DftSize;
    runtime.log2_large_dft_size = settings.log2DftSize;
  }
  soxr_error_t error = nullptr;
  // The library keeps one FFT table for the process and grows it while it
  // designs a filter, under OpenMP locks that ThreadSanitizer cannot see;
  // designs here go one at a time, so that two threads that make converters
  // at once (a route update beside a device restart) are seen ordered.
  std::lock_guard design(filterDesignLock());
  state->converter = soxr_create(sourceRate, targetRate, 1, &error, &io, &quality, &runtime);
  if ((state->converter == nullptr || error != nullptr) && quality.stopband_begin > 1.0) {
    // A pair whose filter the library will not design that way: the stop
    // band at Nyquist, as any pair can have it.
    if (state->converter != nullptr) soxr_delete(state->converter);
    quality.stopband_begin = 1.0;
    error = nullptr;
    state->converter = soxr_create(sourceRate, targetRate, 1, &error, &io, &quality, &runtime);
  }
  if (state->converter == nullptr || error != nullptr) {
    if (state->converter != nullptr) soxr_delete(state->converter);
    resamplerFreeBuffers(state);
    std::free(state);
    return nullptr;
  }
  return state;
}

}  // namespace ardvex::native

// The C functions below are the bridge proper; the helpers above serve them.
using namespace ardvex::native;  // NOLINT(google-build-using-namespace)

extern "C" {

ResamplerBridgeState* resamplerCreate(int32_t maxInputFrames, double sourceRate, double targetRate) {
  return resamplerCreateWithRecipe(maxInputFrames, sourceRate, targetRate, kStreamingResamplerRecipe);
}

int32_t resamplerProcess(ResamplerBridgeState* state, const float* input, int32_t inputCount, float* output,
                         int32_t outputCount) {
  if (state == nullptr || input == nullptr || output == nullptr || outputCount < 1 || inputCount < 0 ||
      state->converter == nullptr || state->pending == nullptr || inputCount > state->maxInputFrames) {
    return -1;
  }
  const int64_t filled = convertInto(state, input, inputCount, state->pendingCount);
  if (filled < 0) return -1;
  state->pendingCount = static_cast<int32_t>(filled);
  if (state->pendingCount < outputCount) return 0;

  std::memcpy(output, state->pending, static_cast<size_t>(outputCount) * sizeof(float));
  state->pendingCount -= outputCount;
  std::memmove(state->pending, state->pending + outputCount, static_cast<size_t>(state->pendingCount) * sizeof(float));
  return outputCount;
}

void resamplerClear(ResamplerBridgeState* state) {
  if (state == nullptr || state->converter == nullptr) return;
  (void)soxr_clear(state->converter);
  state->pendingCount = 0;
  state->latencyFrames = 0;
}

int32_t resamplerPrime(ResamplerBridgeState* state) {
  if (state == nullptr || state->converter == nullptr || state->pending == nullptr) return -1;
  if (soxr_clear(state->converter) != nullptr) return -1;
  state->pendingCount = 0;
  state->latencyFrames = 0;

  const auto longFrames = static_cast<int32_t>(
      std::min<int64_t>(int64_t{4} * state->maxInputFrames + kPrimeLongStretchFrames, kPrimeInputLimitFrames));
  float* silence = static_cast<float*>(std::calloc(static_cast<size_t>(longFrames), sizeof(float)));
  if (silence == nullptr) return -1;

  // The peak is looked for after the warm-up, past the start-up transient.
  const std::optional<double> warmHoldBack = warmUp(state, silence, longFrames);
  std::optional<double> peak = peakHoldBackTable().find(*state);
  const bool measured = !peak.has_value();
  if (warmHoldBack && measured) peak = measurePeakHoldBack(state, silence);
  std::free(silence);
  if (!warmHoldBack || !peak) return -1;
  const double holdBack = std::max(*peak, *warmHoldBack);
  if (measured) peakHoldBackTable().remember(*state, holdBack);

  // A caller feeding at the nominal rate is never short when queue and
  // converter together hold the peak hold-back, plus what one frame of
  // rounding costs a caller, whether it rounds its output counts (a target
  // frame) or its input counts (up to a source frame's worth).
  const double roundingFrames = std::max(1.0, std::ceil(state->targetRate / state->sourceRate));
  return queueSilenceFor(state, holdBack * (1.0 + kPeakMarginRatio) + roundingFrames);
}

int32_t resamplerLatencyFrames(const ResamplerBridgeState* state) {
  return state == nullptr ? 0 : state->latencyFrames;
}

int32_t resamplerPendingCount(const ResamplerBridgeState* state) {
  return state == nullptr ? 0 : state->pendingCount;
}

void resamplerDestroy(ResamplerBridgeState* state) {
  if (state == nullptr) return;
  if (state->converter != nullptr) soxr_delete(state->converter);
  resamplerFreeBuffers(state);
  std::free(state);
}

void resamplerFreeBuffers(ResamplerBridgeState* state) {
  if (state == nullptr) return;
  std::free(state->pending);
  state->pending = nullptr;
  state->pendingCount = 0;
  state->pendingCapacity = 0;
}

}  // extern "C"
