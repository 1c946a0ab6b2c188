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

// Canonical composition (Unicode NFC).
std::string nfcComposed(std::string_view utf8);

}  // namespace ardvex::platform
