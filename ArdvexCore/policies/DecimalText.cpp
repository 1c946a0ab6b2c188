#include "ArdvexCore/policies/DecimalText.h"

#include <array>
#include <charconv>
#include <string_view>

namespace ardvex {

std::string shortestDecimalText(double value) {
  // 32 bytes hold the longest shortest form ("-2.2250738585072014e-308").
  std::array<char, 32> buffer{};
  const auto result = std::to_chars(buffer.data(), buffer.data() + buffer.size(), value);
  std::string text(buffer.data(), result.ptr);
  // Only a plain run of digits gets ".0"; "1e+22", "inf" and "nan" stay as
  // they are, since a suffix would make them unreadable.
  const std::string_view digits = std::string_view(text).substr(!text.empty() && text.front() == '-' ? 1 : 0);
  if (!digits.empty() && digits.find_first_not_of("0123456789") == std::string_view::npos) text += ".0";
  return text;
}

}  // namespace ardvex
