#pragma once

#include <cstdint>
#include <span>
#include <string>

namespace ardvex::wire {

// Received bytes as well-formed UTF-8: every ill-formed sequence becomes
// U+FFFD, one replacement per maximal subpart (the Unicode Standard's
// recommended practice, chapter 3, "U+FFFD Substitution of Maximal
// Subparts"), so a character cut short at the end becomes a single U+FFFD.
// Well-formed input comes back unchanged. Pure; any thread.
std::string utf8Repaired(std::span<const uint8_t> bytes);

}  // namespace ardvex::wire
