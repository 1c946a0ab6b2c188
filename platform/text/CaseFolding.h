#pragma once

#include <string>
#include <string_view>

namespace ardvex::platform {

// Case-insensitive equality of UTF-8 texts, as a user expects it: full
// Unicode case folding (locale-independent, so "Straße" equals "STRASSE" and
// final sigma equals sigma), compared under canonical equivalence (a
// decomposed accent equals the precomposed one). Lower-casing both sides was
// rejected: it leaves "ß" and "SS" apart. Ill-formed bytes fold to U+FFFD.
// Pure; any thread.
bool caseInsensitiveEquals(std::string_view a, std::string_view b);

// The folded, NFC-composed form that caseInsensitiveEquals compares.
std::string caseFoldedKey(std::string_view utf8);

}  // namespace ardvex::platform
