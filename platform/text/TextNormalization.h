#pragma once

#include <string>
#include <string_view>

namespace ardvex::platform {

// Unicode text clean-up for names and passwords, over ICU. All take and give
// UTF-8. An ill-formed byte sequence is never white space; trimming and
// composition pass it through unchanged, lower-casing turns it into U+FFFD.
// Pure; any thread.

// True for the characters that count as white space and newlines: Unicode
// general category Z (Zs, Zl, Zp), U+0009 to U+000D and U+0085.
bool isWhitespaceOrNewline(char32_t codePoint);

// Removes white space and newlines (as above) from both ends; inner ones stay.
// Bytes in between are returned unchanged, even ill-formed ones.
std::string trimmingWhitespaceAndNewlines(std::string_view utf8);

// Full Unicode lower-casing, independent of the user's locale (ICU's root
// locale), so every peer maps the same text the same way. It may change the
// length: "İ" becomes "i̇".
std::string lowercased(std::string_view utf8);

// Full lower-casing of each character on its own, with no context rules:
// the same as lowercased except that a capital sigma always becomes σ, never
// the final ς that the context rule gives at the end of a word. For
// passwords, whose lower-cased bytes feed key derivation: the per-character
// mapping is the one every Unicode library agrees on, so every peer derives
// the same key from the same typed text.
std::string lowercasedPerCharacter(std::string_view utf8);

// Canonical composition (Unicode NFC).
std::string nfcComposed(std::string_view utf8);

}  // namespace ardvex::platform
