#include "ArdvexCore/policies/DecimalText.h"

#include <array>
#include <charconv>
#include <cmath>

namespace ardvex {

std::string shortestDecimalText(double value) {
  // The notation is chosen here: the unconstrained shortest form picks
  // whichever has fewer characters, so 100000 would come out as "1e+05" and
  // 0.0001 as "1e-04". 2^53 is where doubles stop holding every integer.
  const double magnitude = std::fabs(value);
  const bool plain = magnitude == 0 || (magnitude >= 1e-4 && magnitude < 0x1p53);
  // 64 bytes hold the longest form of either notation ("-0.00012345678901234567",
  // "-2.2250738585072014e-308").
  std::array<char, 64> buffer{};
  const auto result = std::to_chars(buffer.data(), buffer.data() + buffer.size(), value,
                                    plain ? std::chars_format::fixed : std::chars_format::scientific);
  std::string text(buffer.data(), result.ptr);
  // Only a plain whole number gets ".0"; "1e+22", "inf" and "nan" stay as
  // they are, since a suffix would make them unreadable.
  if (plain && text.find('.') == std::string::npos) text += ".0";
  return text;
}

}  // namespace ardvex
