#pragma once

#include <string_view>

namespace ardvex::platform {

// Whether `text` contains `needle`, ignoring letter case but not accents, by
// the collation rules of the process's locale, or the root rules under the C
// or POSIX locale: "PASSWORD" matches "password", "café" does not match
// "cafe". Both are UTF-8; malformed bytes compare as U+FFFD. An empty text
// or needle never matches.
//
// Collation-based so that case folding follows the user's language, as the
// status texts it judges are shown to the user in that language. Not for
// realtime threads: it builds a collator and allocates.
bool localizedCaseInsensitiveContains(std::string_view text, std::string_view needle);

// Orders two texts for a list a user reads: the process locale's collation
// at secondary strength (letter case ignored, accents not). Negative, 0 or
// positive. Falls back to byte order when no collator can be made.
int localizedCaseInsensitiveCompare(std::string_view a, std::string_view b);

// The order a file browser gives names: as above, and runs of digits compare
// by their numeric value ("en2" before "en10"). Negative, 0 or positive.
int localizedStandardCompare(std::string_view a, std::string_view b);

}  // namespace ardvex::platform
