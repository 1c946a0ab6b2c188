/*
 * Trims text at both ends; blank text returns early, before the length is computed. For " ab " the
 * positions are 1 and 2, giving length 2.
 */
#include "ArdvexApp/state/matching/codec/TrimmedText.h"

namespace ardvex::app {

std::string trimmedText(std::string_view text) {
  constexpr std::string_view kSpace = " \t\r\n\v\f";
  const auto first = text.find_first_not_of(kSpace);
  if (first == std::string_view::npos) return {};
  return std::string(text.substr(first, text.find_last_not_of(kSpace) - first + 1));
}

}  // namespace ardvex::app
