#pragma once

#include <cstdint>

#include "ArdvexCore/native/ResamplerBridge.h"

namespace ardvex::native {

// Converter settings the bridge can be built with. resamplerCreate always
// uses kStreamingResamplerRecipe; the others stay so that bench/ResamplerBench
// can set their delay, burst size and cost beside it.
//
// Measured with libsoxr 0.1.3 at 44100 -> 48000 / 48000 -> 44100: delay of a
// primed converter, largest burst, and CPU per input frame:
//   bits24SmallDft  9.1 / 8.2 ms, 300 / 230 frames, 13 ns; a -6 dBFS tone's
//                   residual at the float floor (about -160 dBFS)
//   bits20SmallDft  9.5 / 8.5 ms, 340 / 270 frames,  8.5 ns; about -143 dBFS
//   bits32SmallDft  20 / 18 ms,   780 / 630 frames, 13 ns; float floor
//   bits32LargeDft  44 / 40 ms, 1900 / 1600 frames, 14 ns; float floor
// The 24-bit filter keeps the quality of the 32-bit one (float samples
// cannot show more) at half its delay. The small DFTs keep the bursts, and
// with them the delay, small. The 20-bit filter costs a third less CPU for a
// residual 17 dB higher (near 24-bit PCM's own noise), should CPU matter more.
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
