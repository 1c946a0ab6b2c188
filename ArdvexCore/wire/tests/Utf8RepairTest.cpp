/*
 * Runs the UTF-8 repair over a table of byte strings and compares the output byte for byte.
 * Well-formed text must come back unchanged, while ill-formed bytes turn into one or more U+FFFD.
 */
#include "ArdvexCore/wire/Utf8Repair.h"

#include <gtest/gtest.h>

namespace ardvex::wire {
namespace {

// Passes the view's own length, so a zero byte inside the input does not end it early.
std::string repaired(std::string_view bytes) {
  return utf8Repaired(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()));
}

// A macro rather than a constant, so that it joins neighbouring string literals at compile time.
#define R "\xEF\xBF\xBD"  // U+FFFD

TEST(Utf8RepairTest, ReplacesEachMaximalSubpart) {
  // E2 82 could still become E2 82 AC, so the cut pair gives one replacement. 80 can never follow
  // E0, so E0 80 AF gives three.
  struct Case {
    const char* name;
    std::string_view in;
    std::string_view out;
  } cases[] = {
      {"ascii and well-formed text stay", "a\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80z", "a\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80z"},
      {"empty", "", ""},
      {"lone continuation byte", "a\x80" "b", "a" R "b"},
      {"character cut at the end", "ab\xE2\x82", "ab" R},
      {"cut four-byte character", "\xF0\x9F\x98", R},
      {"cut then ascii", "\xE2\x82" "A", R "A"},
      {"overlong two-byte form", "\xC0\xAF", R R},
      {"overlong three-byte form", "\xE0\x80\xAF", R R R},
      {"surrogate", "\xED\xA0\x80", R R R},
      {"beyond U+10FFFF", "\xF4\x90\x80\x80", R R R R},
      {"F5 and above never start a character", "\xF5\xFF", R R},
      {"last valid code point", "\xF4\x8F\xBF\xBF", "\xF4\x8F\xBF\xBF"},
      {"zero byte is a character", std::string_view("a\0b", 3), std::string_view("a\0b", 3)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(repaired(c.in), c.out);
  }
}

#undef R

}  // namespace
}  // namespace ardvex::wire
