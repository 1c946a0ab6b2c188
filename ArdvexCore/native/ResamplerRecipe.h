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
//   bits24MinimumPhase    3.2 / 2.7 ms, 13 ns; a 1 kHz tone through
//                         48 -> 44.1 -> 48 kHz 148 dB above what the two
//                         conversions add, the band to 20 kHz within 0.01 dB
//   bits24LiveStopband    4.6 / 4.1 ms, 13 ns; the same quality, linear phase
//   variableRatePolyphase 2.1 / 2.3 ms as primed, 74 / 31 ns; its 1 kHz delay
//                         is 2.5 ms, the band to 20 kHz within 0.05 dB, a
//                         round trip 113 dB clean, and end to end it adds
//                         more than the minimum-phase filter
//   bits24SmallDft        9.1 / 8.2 ms, 300 / 230 frames, 13 ns; a -6 dBFS
//                         tone's residual at the float floor (about -160 dBFS)
//   bits20SmallDft  9.5 / 8.5 ms, 340 / 270 frames,  8.5 ns; about -143 dBFS
//   bits32SmallDft  20 / 18 ms,   780 / 630 frames, 13 ns; float floor
//   bits32LargeDft  44 / 40 ms, 1900 / 1600 frames, 14 ns; float floor
// The 24-bit filter keeps the quality of the 32-bit one (float samples
// cannot show more) at half its delay. The small DFTs keep the bursts, and
// with them the delay, small. The 20-bit filter costs a third less CPU for a
// residual 17 dB higher (near 24-bit PCM's own noise), should CPU matter more.
// The live recipes let the stop band begin at 1.08 of the lower rate's
// Nyquist (what aliases folds back above 20.2 kHz at 44.1 kHz), which halves
// the filter; a minimum-phase one then holds back the least: a live road
// pays each stage's delay on top of its receive buffer. Its phase bends only
// near the top of the band; a 1 kHz tone comes through up to two frames
// sooner than the delay reported, which covers the whole response. No
// setting of the library that keeps the band flat to 20 kHz holds back less
// than about 2.3 ms at these rates (its DFT blocks and bursts, not the
// filter, set the floor).
enum class ResamplerRecipe : int32_t {
  bits24LiveStopband,
  bits24MinimumPhase,
  variableRatePolyphase,
  bits24SmallDft,
  bits20SmallDft,
  bits32SmallDft,
  bits32LargeDft,
};

inline constexpr ResamplerRecipe kStreamingResamplerRecipe = ResamplerRecipe::bits24MinimumPhase;

// A short label for reports and benchmark names.
const char* resamplerRecipeName(ResamplerRecipe recipe);

// resamplerCreate with a given recipe.
ResamplerBridgeState* resamplerCreateWithRecipe(int32_t maxInputFrames, double sourceRate, double targetRate,
                                                ResamplerRecipe recipe);

}  // namespace ardvex::native
