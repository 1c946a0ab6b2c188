#pragma once

#include <string>
#include <string_view>

// Filters for what the user types, over UTF-8. Each keeps the Unicode scalar
// values of its input that it allows, in order, and drops the others; bytes
// that are not well-formed UTF-8 are no scalar value and are dropped too. None
// trims, composes or cuts: callers do that. Pure; any thread.
namespace ardvex::app {

// Keeps tab, line feed, carriage return and everything from U+0020 up except
// U+007F and the C1 controls U+0080...U+009F. For names and labels, after
// canonical composition.
std::string removeControlCharacters(std::string_view utf8);

// Keeps tab, line feed, carriage return and printable ASCII (32...126). For
// host and port texts.
std::string removeNonASCIIAndControlCharacters(std::string_view utf8);

// Drops the controls (below 32, 127, 128...159) and every white space and
// newline character (tab, U+000A...U+000D, U+0085, categories Zs, Zl, Zp).
// For passwords, after canonical composition.
std::string removeWhitespaceAndControlCharacters(std::string_view utf8);

// The number of scalar values at the start of `utf8` that `count` of them
// take, in bytes: cuts a text to its first `count` characters without
// splitting one.
size_t prefixBytesForScalarCount(std::string_view utf8, size_t count);

}  // namespace ardvex::app
