#pragma once

#include <cmath>
#include <cstdint>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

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

// `count` samples as int24Sample gives them, each as 3 little-endian bytes
// from `out` on. Four at a time where SSE2 is there: the same product in
// single precision, widened, ± 0.5 and truncated, and the same clips, so
// every pattern equals int24Sample's. One sample at a time, the rule's
// branches and conversions were the costliest step of a 128-channel PCM 24
// packet time.
inline void writeInt24Run(const float* x, int64_t count, uint8_t* out) {
  int64_t j = 0;
#if defined(__SSE2__)
  const __m128 one = _mm_set1_ps(1.0f), minusOne = _mm_set1_ps(-1.0f), scale = _mm_set1_ps(int24Scale);
  const __m128d half = _mm_set1_pd(0.5), sign = _mm_set1_pd(-0.0);
  const __m128i top = _mm_set1_epi32(0x7FFFFF), bottom = _mm_set1_epi32(0x800000), low24 = _mm_set1_epi32(0xFFFFFF);
  for (; j + 4 <= count; j += 4, out += 12) {
    const __m128 v = _mm_loadu_ps(x + j);
    const __m128 product = _mm_mul_ps(v, scale);
    const __m128d lo = _mm_cvtps_pd(product);
    const __m128d hi = _mm_cvtps_pd(_mm_movehl_ps(product, product));
    // Every product that is not clipped lies within ±8388607.5: the
    // truncation to 32 bits is the truncation to 64 bits.
    const __m128i whole = _mm_unpacklo_epi64(_mm_cvttpd_epi32(_mm_add_pd(lo, _mm_or_pd(half, _mm_and_pd(lo, sign)))),
                                             _mm_cvttpd_epi32(_mm_add_pd(hi, _mm_or_pd(half, _mm_and_pd(hi, sign)))));
    const __m128i above = _mm_castps_si128(_mm_cmpge_ps(v, one));
    const __m128i below = _mm_castps_si128(_mm_cmple_ps(v, minusOne));
    const __m128i number = _mm_castps_si128(_mm_cmpord_ps(v, v));
    __m128i value = _mm_and_si128(whole, number);
    value = _mm_or_si128(_mm_and_si128(above, top), _mm_andnot_si128(above, value));
    value = _mm_or_si128(_mm_and_si128(below, bottom), _mm_andnot_si128(below, value));
    value = _mm_and_si128(value, low24);
    alignas(16) uint32_t lanes[4];
    _mm_store_si128(reinterpret_cast<__m128i*>(lanes), value);
    // Four 3-byte patterns are twelve bytes: three little-endian words.
    const uint32_t words[3] = {lanes[0] | lanes[1] << 24, lanes[1] >> 8 | lanes[2] << 16, lanes[2] >> 16 | lanes[3] << 8};
    std::memcpy(out, words, sizeof words);
  }
#endif
  for (; j < count; ++j, out += 3) {
    const uint32_t v = int24Sample(x[j]);
    out[0] = static_cast<uint8_t>(v);
    out[1] = static_cast<uint8_t>(v >> 8);
    out[2] = static_cast<uint8_t>(v >> 16);
  }
}

}  // namespace ardvex::ArdvexPCMSampleCodecPolicy
