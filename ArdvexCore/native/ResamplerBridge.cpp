#include "ArdvexCore/native/ResamplerBridge.h"

#include <zita-resampler/resampler.h>
#include <zita-resampler/vresampler.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <new>

#include "ArdvexCore/native/ResamplerRecipe.h"

struct ResamplerBridgeState {
  // Exactly one is set: the fixed-ratio converter where the two rates are
  // integers whose ratio it can take, else the variable one at the same
  // fixed ratio.
  Resampler* fixed;
  VResampler* variable;
  // The queue: converted frames not yet handed out, valid at its front.
  float* pending;
  int32_t pendingCount;
  int32_t pendingCapacity;
  int32_t maxInputFrames;
  // Set by priming; 0 while the converter is not primed.
  int32_t latencyFrames;
  double sourceRate;
  double targetRate;
};

namespace ardvex::native {
namespace {

// Rates further apart than any two audio devices (8 kHz against 768 kHz is
// 96): a converter between a guard rate of 1 Hz and 48 kHz would be no
// converter at all.
constexpr double kMaxRateRatio = 256;

bool validRate(double rate) { return std::isfinite(rate) && rate > 0.0; }

// Target frames one call of `inputFrames` yields at most, rounded up, plus
// one for the fraction a previous call left.
int64_t maxOutputFrames(int64_t inputFrames, double sourceRate, double targetRate) {
  return static_cast<int64_t>(std::ceil(static_cast<double>(inputFrames) * targetRate / sourceRate)) + 1;
}

// Room for several calls' output on top of a primed converter's silence.
// 0 when that does not fit the int32 counts.
int32_t queueCapacityFor(int64_t outputFrames, double latencyFrames) {
  const double wanted = 4.0 * (static_cast<double>(outputFrames) + std::ceil(latencyFrames));
  if (!(wanted <= static_cast<double>(std::numeric_limits<int32_t>::max()))) return 0;
  return static_cast<int32_t>(wanted);
}

int inputHalfLength(const ResamplerBridgeState& state) {
  return (state.fixed ? state.fixed->inpsize() : state.variable->inpsize()) / 2;
}

// Runs the converter over `count` input frames (null: silence), its output
// going to `output` (null: thrown away) with room for `room` frames. Returns
// the frames produced, or -1 when the room ran out before the input did.
template <typename Converter>
int64_t run(Converter* converter, const float* input, int32_t count, float* output, int64_t room) {
  converter->inp_count = static_cast<unsigned int>(count);
  converter->inp_data = const_cast<float*>(input);
  converter->out_count = static_cast<unsigned int>(room);
  converter->out_data = output;
  converter->process();
  if (converter->inp_count != 0) return -1;
  return room - static_cast<int64_t>(converter->out_count);
}

int64_t runConverter(ResamplerBridgeState* state, const float* input, int32_t count, float* output, int64_t room) {
  return state->fixed ? run(state->fixed, input, count, output, room)
                      : run(state->variable, input, count, output, room);
}

// A reset converter answers its first output once it holds a whole filter
// of input, centred half a filter after the first frame: its output would
// lead its input by that much. Half a filter of silence first centres the
// first output on the first frame fed after it, so that the output lines up
// with the input (and a block converted on its own stays where it was).
bool restartAligned(ResamplerBridgeState* state) {
  if (state->fixed) state->fixed->reset();
  if (state->variable) state->variable->reset();
  return runConverter(state, nullptr, inputHalfLength(*state) - 1, nullptr, state->pendingCapacity) == 0;
}

void destroyConverters(ResamplerBridgeState* state) {
  delete state->fixed;
  delete state->variable;
  state->fixed = nullptr;
  state->variable = nullptr;
}

// The fixed-ratio converter takes only ratios of integer rates with a small
// enough common divisor (44100 / 48000 is 147 / 160); any other pair gets
// the variable one, whose ratio is a double.
bool makeConverter(ResamplerBridgeState* state, ResamplerRecipe recipe) {
  const double source = std::round(state->sourceRate), target = std::round(state->targetRate);
  const bool integerRates = source == state->sourceRate && target == state->targetRate &&
                            source <= std::numeric_limits<unsigned int>::max() &&
                            target <= std::numeric_limits<unsigned int>::max();
  if (integerRates) {
    state->fixed = new (std::nothrow) Resampler();
    if (state->fixed == nullptr) return false;
    if (state->fixed->setup(static_cast<unsigned int>(source), static_cast<unsigned int>(target), 1,
                            static_cast<unsigned int>(recipe.halfLength), recipe.relativeCutoff) == 0) {
      return true;
    }
    destroyConverters(state);
  }
  state->variable = new (std::nothrow) VResampler();
  if (state->variable == nullptr) return false;
  if (state->variable->setup(state->targetRate / state->sourceRate, 1, static_cast<unsigned int>(recipe.halfLength),
                             recipe.relativeCutoff) == 0) {
    return true;
  }
  destroyConverters(state);
  return false;
}

}  // namespace

ResamplerBridgeState* resamplerCreateWithRecipe(int32_t maxInputFrames, double sourceRate, double targetRate,
                                                ResamplerRecipe recipe) {
  if (maxInputFrames < 1 || !validRate(sourceRate) || !validRate(targetRate) || recipe.halfLength < 1) {
    return nullptr;
  }
  if (std::max(sourceRate, targetRate) > kMaxRateRatio * std::min(sourceRate, targetRate)) return nullptr;

  auto* state = static_cast<ResamplerBridgeState*>(std::calloc(1, sizeof(ResamplerBridgeState)));
  if (state == nullptr) return nullptr;
  state->maxInputFrames = maxInputFrames;
  state->sourceRate = sourceRate;
  state->targetRate = targetRate;
  if (!makeConverter(state, recipe)) {
    std::free(state);
    return nullptr;
  }

  // The converter's own hold-back, in target frames, bounds what priming
  // queues; the queue takes several calls' output on top.
  const double holdBack = (inputHalfLength(*state) + 2.0) * targetRate / sourceRate + 2.0;
  state->pendingCapacity = queueCapacityFor(maxOutputFrames(maxInputFrames, sourceRate, targetRate), holdBack);
  if (state->pendingCapacity > 0) {
    state->pending = static_cast<float*>(std::malloc(static_cast<size_t>(state->pendingCapacity) * sizeof(float)));
  }
  if (state->pending == nullptr || !restartAligned(state)) {
    destroyConverters(state);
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
      (state->fixed == nullptr && state->variable == nullptr) || state->pending == nullptr ||
      inputCount > state->maxInputFrames) {
    return -1;
  }
  // The converter writes behind the queued frames; on an overflow what it
  // wrote there means nothing and the count stays.
  const int64_t produced = runConverter(state, input, inputCount, state->pending + state->pendingCount,
                                        state->pendingCapacity - state->pendingCount);
  if (produced < 0) return -1;
  state->pendingCount += static_cast<int32_t>(produced);
  if (state->pendingCount < outputCount) return 0;

  std::memcpy(output, state->pending, static_cast<size_t>(outputCount) * sizeof(float));
  state->pendingCount -= outputCount;
  std::memmove(state->pending, state->pending + outputCount, static_cast<size_t>(state->pendingCount) * sizeof(float));
  return outputCount;
}

void resamplerClear(ResamplerBridgeState* state) {
  if (state == nullptr || (state->fixed == nullptr && state->variable == nullptr)) return;
  (void)restartAligned(state);
  state->pendingCount = 0;
  state->latencyFrames = 0;
}

int32_t resamplerPrime(ResamplerBridgeState* state) {
  if (state == nullptr || (state->fixed == nullptr && state->variable == nullptr) || state->pending == nullptr) {
    return -1;
  }
  state->pendingCount = 0;
  state->latencyFrames = 0;
  if (!restartAligned(state)) return -1;
  // Aligned, the output for the first frame fed comes out once the half
  // filter after it has come in. Silence of that many target frames, queued,
  // covers the wait, and two frames more the rounding of a caller that asks
  // for a frame more or less than a call produced (an output falls due only
  // once its last input is in).
  const int half = inputHalfLength(*state);
  const double latency = std::ceil(static_cast<double>(half) * state->targetRate / state->sourceRate) + 2.0;
  if (latency > state->pendingCapacity / 2) return -1;
  state->pendingCount = static_cast<int32_t>(latency);
  std::memset(state->pending, 0, static_cast<size_t>(state->pendingCount) * sizeof(float));
  state->latencyFrames = state->pendingCount;
  return state->latencyFrames;
}

int32_t resamplerLatencyFrames(const ResamplerBridgeState* state) {
  return state == nullptr ? 0 : state->latencyFrames;
}

int32_t resamplerPendingCount(const ResamplerBridgeState* state) {
  return state == nullptr ? 0 : state->pendingCount;
}

void resamplerDestroy(ResamplerBridgeState* state) {
  if (state == nullptr) return;
  destroyConverters(state);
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
