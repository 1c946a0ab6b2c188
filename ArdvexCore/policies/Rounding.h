#pragma once

#include <cmath>
#include <cstdint>

namespace ardvex {

// Every policy that turns a double into an integer rounds to the nearest
// integer with halves away from zero (2.5 -> 3, -2.5 -> -3). std::round has
// exactly that rule; std::nearbyint and std::lrint were rejected because they
// follow the floating-point environment, which defaults to halves-to-even.
//
// The value must be finite and its rounded value must fit int64_t: the
// policies pass rates, frame counts and intervals of real sessions, and any
// other input is a caller error.
inline int64_t roundHalfAwayFromZero(double value) { return static_cast<int64_t>(std::round(value)); }

// Single-precision form for the sample conversions, whose products are
// formed in float and rounded without widening first. The encoders call it
// per sample, and std::round on a float is a library call on baseline
// x86-64; widened to double, value ± 0.5 is exact for every float whose
// rounded value fits the samples (at most 2^31), so truncating it rounds
// halves away from zero exactly as std::round does.
inline int64_t roundHalfAwayFromZero(float value) {
  const double widened = value;
  return static_cast<int64_t>(widened + std::copysign(0.5, widened));
}

}  // namespace ardvex
