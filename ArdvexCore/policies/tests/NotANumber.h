#pragma once

#include <limits>

// The quiet NaN the policy tests feed where a measurement is missing, one
// definition for every test of the program.
namespace ardvex::test {

inline constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
inline constexpr float kNaNf = std::numeric_limits<float>::quiet_NaN();

}  // namespace ardvex::test
