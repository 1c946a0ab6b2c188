/*
 * Checks, from tables of text pairs, that localized search ignores letter case but not accents,
 * and that the standard order compares digit runs by value.
 */
#include "platform/text/LocalizedSearch.h"

#include <gtest/gtest.h>

namespace ardvex::platform {
namespace {

TEST(LocalizedSearchTest, CaseInsensitiveButAccentSensitive) {
  // The rows with an empty side expect no match, unlike std::string::find, which finds an empty
  // needle at 0. The \xff row shows that an ill-formed byte does not stop a later match.
  struct Case {
    const char* text;
    const char* needle;
    bool expected;
  } cases[] = {
      {"Wrong PASSWORD", "password", true},
      {"Decryption failed", "decrypt", true},
      {"password", "Password", true},
      {"Timed out", "password", false},
      {"Check the Ardvex Name", "ardvex name", true},
      {"ardvexname", "ardvex name", false},
      {"Café closed", "CAFÉ", true},
      {"Cafe closed", "café", false},
      {"ÜBER", "über", true},
      {"pass", "password", false},
      {"", "password", false},
      {"password", "", false},
      {"bad \xff byte then password", "PASSWORD", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.text) + " / " + c.needle);
    EXPECT_EQ(localizedCaseInsensitiveContains(c.text, c.needle), c.expected);
  }
}

TEST(LocalizedSearchTest, StandardCompareOrdersDigitRunsByValue) {
  // By bytes "en10" would come before "en2", since '1' is less than '2'; the swapped row checks
  // that the sign flips.
  struct Case {
    const char* a;
    const char* b;
    int sign;
  } cases[] = {
      {"en2", "en10", -1},
      {"en10", "en2", 1},
      {"Wi-Fi · en2", "wi-fi · EN2", 0},
      {"eth0", "wlan0", -1},
      {"Ethernet", "ethernet 2", -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.a) + " / " + c.b);
    const int result = localizedStandardCompare(c.a, c.b);
    // Only the sign is promised, so the result is reduced to -1, 0 or 1: 5 would give 1 - 0 = 1.
    EXPECT_EQ((result > 0) - (result < 0), c.sign);
  }
}

}  // namespace
}  // namespace ardvex::platform
