#pragma once

#include <cmath>
#include <cstdint>

#include "ArdvexCore/policies/Rounding.h"

// Float samples (nominally -1 ... 1) to the integer samples of PCM16 and
// PCM24 payloads. Inline and allocation-free: the encoders call these per
// sample on the realtime threads.
namespace ardvex::ArdvexPCMSampleCodecPolicy {

// Scales, applied in single precision.
inline constexpr float int16Scale = 32767.0f;
inline constexpr float int24Scale = 8388607.0f;

// 32767 at or above 1, -32767 (not -32768) at or below -1, otherwise
// round(x * 32767) with halves away from zero. NaN gives 0, so that a
// corrupt sample can never stop the audio thread.
inline int16_t int16Sample(float x) {
  if (x >= 1.0f) return 32767;
  if (x <= -1.0f) return -32767;
  if (std::isnan(x)) return 0;
  return static_cast<int16_t>(roundHalfAwayFromZero(x * int16Scale));
}

// A 24-bit two's-complement pattern in the low 24 bits (upper 8 bits zero):
// 0x7FFFFF at or above 1, 0x800000 (-8388608, not -8388607) at or below -1,
// otherwise round(x * 8388607) with halves away from zero, masked to 24 bits.
// NaN gives 0.
inline uint32_t int24Sample(float x) {
  if (x >= 1.0f) return 0x7FFFFFu;
  if (x <= -1.0f) return 0x800000u;
  if (std::isnan(x)) return 0;
  const int64_t value = roundHalfAwayFromZero(x * int24Scale);
  return static_cast<uint32_t>(value) & 0xFFFFFFu;
}

}  // namespace ardvex::ArdvexPCMSampleCodecPolicy
