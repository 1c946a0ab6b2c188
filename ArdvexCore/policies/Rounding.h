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
// formed in float and rounded without widening first.
inline int64_t roundHalfAwayFromZero(float value) { return static_cast<int64_t>(std::round(value)); }

}  // namespace ardvex
