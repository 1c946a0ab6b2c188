#pragma once

#include <cstdint>

#include "ArdvexCore/native/ResamplerBridge.h"

namespace ardvex::native {

// Converter settings the bridge can be built with. resamplerCreate always
// uses kStreamingResamplerRecipe; the others stay so that the benchmark and
// the quality tests can set their latency, burst size and cost beside it.
//
// Worst-case hold-back (what a primed converter adds), measured with
// libsoxr 0.1.3 at 44100 -> 48000 / 48000 -> 44100:
//   bits24SmallDft  9.0 / 8.0 ms, bursts <= 300 frames, sine residual at
//                   the float floor (about -160 dBFS for a -6 dBFS tone)
//   bits20SmallDft  9.4 / 8.4 ms, bursts <= 340 frames, about -143 dBFS
//   bits32SmallDft  19.8 / 17.9 ms, bursts <= 780 frames, float floor
//   bits32LargeDft  43 / 39 ms, bursts <= 1900 frames, float floor
// The 24-bit filter keeps the quality of the 32-bit one (float samples
// cannot show more) at half its latency. The small DFT sizes are what keep
// the bursts, and so the latency, small.
enum class ResamplerRecipe : int32_t {
  bits24SmallDft,
  bits20SmallDft,
  bits32SmallDft,
  bits32LargeDft,
};

inline constexpr ResamplerRecipe kStreamingResamplerRecipe = ResamplerRecipe::bits24SmallDft;

// A short label for reports and benchmark names.
const char* resamplerRecipeName(ResamplerRecipe recipe);

// resamplerCreate with a given recipe.
ResamplerBridgeState* resamplerCreateWithRecipe(int32_t maxInputFrames, double sourceRate, double targetRate,
                                                ResamplerRecipe recipe);

}  // namespace ardvex::native
