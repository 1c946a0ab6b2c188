#include "ArdvexCore/policies/DecimalText.h"

#include <array>
#include <charconv>
#include <cmath>

namespace ardvex {

std::string shortestDecimalText(double value) {
  // The notation is fixed here: the unconstrained shortest form picks
  // whichever has fewer characters, so 100000 would come out as "1e+05" and
  // 0.0001 as "1e-04". The fixed form still has the fewest digits that read
  // back as the same double; beyond them it pads with zeros.
  //
  // 512 bytes hold the longest fixed form: the smallest subnormal is "0."
  // followed by 323 zeros and a 5, the largest double has 309 integer digits.
  std::array<char, 512> buffer{};
  const auto result =
      std::to_chars(buffer.data(), buffer.data() + buffer.size(), value, std::chars_format::fixed);
  std::string text(buffer.data(), result.ptr);
  // Only a finite whole number gets ".0"; "inf" and "nan" stay as they are.
  if (std::isfinite(value) && text.find('.') == std::string::npos) text += ".0";
  return text;
}

}  // namespace ardvex
