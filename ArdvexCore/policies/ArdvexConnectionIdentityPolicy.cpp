/*
 * Compares peer names leniently and tidies typed ones, leaving composition, trimming and case
 * rules to the platform text helpers.
 */
#include "ArdvexCore/policies/ArdvexConnectionIdentityPolicy.h"

#include "platform/text/CaseFolding.h"
#include "platform/text/TextNormalization.h"

namespace ardvex::ArdvexConnectionIdentityPolicy {

bool namesMatch(std::string_view expected, std::string_view received) {
  // Composing first lets an accented letter match whether it came as one code point or as a base
  // letter plus a combining mark.
  const std::string left = platform::trimmingWhitespaceAndNewlines(platform::nfcComposed(expected));
  const std::string right = platform::trimmingWhitespaceAndNewlines(platform::nfcComposed(received));
  // Tested after trimming, so a name of blanks alone also matches anything.
  if (left.empty() || right.empty()) return true;
  return platform::caseInsensitiveEquals(left, right);
}

std::optional<std::string> normalizedName(const std::optional<std::string>& name) {
  if (!name) return std::nullopt;
  std::string trimmed = platform::trimmingWhitespaceAndNewlines(*name);
  if (trimmed.empty()) return std::nullopt;
  return trimmed;
}

}  // namespace ardvex::ArdvexConnectionIdentityPolicy
