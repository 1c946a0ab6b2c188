/*
 * Runs each text through three filters that differ in what they drop, then checks the byte length
 * of a prefix counted in characters. Tab, CR and LF survive the first two filters and not the
 * third; only the second drops what lies beyond ASCII.
 */
#include "ArdvexApp/state/model/TextFilters.h"

#include <gtest/gtest.h>

namespace ardvex::app {
namespace {

struct FilterCase {
  const char* name;
  std::string input;
  std::string controls;    // removeControlCharacters
  std::string ascii;       // removeNonASCIIAndControlCharacters
  // White space is meant in Unicode's sense: U+00A0 and U+2028 go along with the plain space.
  std::string whitespace;  // removeWhitespaceAndControlCharacters
};

TEST(TextFiltersTest, KeepAndDropByScalarValue) {
  // Some literals are split because a hex escape swallows each hex digit after it: "\x07b" would
  // be a single escape.
  const FilterCase cases[] = {
      {"empty", "", "", "", ""},
      {"line feed and emoji", "a\nb\U0001F3B8", "a\nb\U0001F3B8", "a\nb", "ab\U0001F3B8"},
      {"bell, DEL and NEL", "a\x07" "b\x7F" "c\u0085d", "abcd", "abcd", "abcd"},
      {"tab and CR", "a\tb\rc", "a\tb\rc", "a\tb\rc", "abc"},
      {"accented host", "caf\u00e9.local", "caf\u00e9.local", "caf.local", "caf\u00e9.local"},
      {"no-break space and line separator", "a\u00a0b\u2028c d", "a\u00a0b\u2028c d", "abc d", "abcd"},
      {"C1 control", "x\u0090y", "xy", "xy", "xy"},
      {"ill-formed bytes dropped", "a\xff\xc3" "b", "ab", "ab", "ab"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(removeControlCharacters(c.input), c.controls);
    EXPECT_EQ(removeNonASCIIAndControlCharacters(c.input), c.ascii);
    EXPECT_EQ(removeWhitespaceAndControlCharacters(c.input), c.whitespace);
  }
}

TEST(TextFiltersTest, PrefixNeverSplitsACharacter) {
  // The three characters take 2, 4 and 1 bytes, so prefixes end at 2, 6 and 7; a count beyond the
  // end gives the whole size.
  std::string text = "\u00e9\U0001F3B8x";
  EXPECT_EQ(prefixBytesForScalarCount(text, 0), 0u);
  EXPECT_EQ(prefixBytesForScalarCount(text, 1), 2u);
  EXPECT_EQ(prefixBytesForScalarCount(text, 2), 6u);
  EXPECT_EQ(prefixBytesForScalarCount(text, 10), text.size());
}

}  // namespace
}  // namespace ardvex::app
