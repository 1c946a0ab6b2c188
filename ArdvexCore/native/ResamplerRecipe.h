#pragma once

#include <cstdint>

#include "ArdvexCore/native/ResamplerBridge.h"

namespace ardvex::native {

// Converter settings the bridge can be built with: zita-resampler's half
// filter length (frames at the lower of the two rates; the delay of a
// stream, and twice the taps of each output frame) and the edge of its pass
// band relative to the lower rate's Nyquist.
//
// Measured with zita-resampler 1.8 (mono, one second of a -6 dBFS tone
// fitted with its own sine; 44.1 -> 48 kHz / 48 -> 44.1 kHz):
//   halfLength 48, cutoff 0.96  117 / 136 dB at 18 kHz, 117 / 122 dB at
//                               20 kHz, flat within 0.012 dB to 20 kHz;
//                               19 / 14 ns per output frame
//   halfLength 32, cutoff 0.93  112 / 123 dB at 18 kHz, but 2.3 / 2.9 dB down
//                               at 20 kHz
//   halfLength 24, cutoff 0.93  113 / 115 dB at 18 kHz, 3.0 / 2.9 dB down at
//                               20 kHz
//   halfLength 20, cutoff 0.93  94 dB at 18 kHz (44.1 -> 48), 0.06 dB down
// A primed converter holds a stream back by about half its filter: 53 / 50
// frames for the first. libsoxr's minimum-phase 24-bit filter, used before,
// held it back by 154 / 120 frames for the same band; no setting of it that
// kept the band flat held back less. A live road keeps the band flat to
// 20 kHz at the least delay that does; the one-shot re-render of buffered
// audio on a rate change takes the same filter (the converter is linear
// phase and kept aligned, so it pays no delay there).
struct ResamplerRecipe {
  int32_t halfLength;
  double relativeCutoff;
  const char* name;
};

inline constexpr ResamplerRecipe kStreamingResamplerRecipe{48, 0.96, "zita-hl48-fr0.96"};
inline constexpr ResamplerRecipe kOneShotResamplerRecipe = kStreamingResamplerRecipe;

// resamplerCreate with a given recipe.
ResamplerBridgeState* resamplerCreateWithRecipe(int32_t maxInputFrames, double sourceRate, double targetRate,
                                                ResamplerRecipe recipe);

}  // namespace ardvex::native
