/*
 * Checks the forms that a peer's text takes: one for storing, one for the log, and the escaping of
 * a whole log line. The stored form removes or replaces the unsafe characters, while the log form
 * spells each out as an escape and is cut to a given length. Both compose accents and leave out
 * ill-formed bytes.
 */
#include "ArdvexApp/state/model/PeerText.h"

#include <gtest/gtest.h>

namespace ardvex::app {
namespace {

TEST(PeerTextTest, StoredWithoutAndLoggedEscaped) {
  struct Case {
    const char* what;
    std::string text;
    // Tabs, line breaks, U+0085 and the two separators each become one space, so CR LF leaves two;
    // the other controls and the direction characters vanish.
    std::string stored;
    std::string logged;
  } cases[] = {
      {"plain", "Studio B", "Studio B", "Studio B"},
      {"right-to-left override", "Studio\u202Egpj.exe", "Studiogpj.exe", "Studio\\u202Egpj.exe"},
      {"isolates and marks", "\u2066B\u2069\u200F\u061C", "B", "\\u2066B\\u2069\\u200F\\u061C"},
      {"line and paragraph separators", "a\u2028b\u2029c", "a b c", "a\\u2028b\\u2029c"},
      {"C0, DEL and C1 controls", "a\x1B[2J\x7F\u0085\u009Bz", "a[2J z", "a\\u001B[2J\\u007F\\u0085\\u009Bz"},
      {"tab and line breaks", "a\tb\r\nc", "a b  c", "a\\u0009b\\u000D\\u000Ac"},
      {"composed first", "e\u0301", "\u00E9", "\u00E9"},
      {"ill-formed bytes left out", "a\xFF\xC2z", "az", "az"},
      {"other format characters stay", "a\u200Db", "a\u200Db", "a\u200Db"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(peerTextWithoutUnsafeCharacters(c.text), c.stored);
    // A limit of 100 is beyond each logged form in the table, so no row is cut here.
    EXPECT_EQ(peerTextForLog(c.text, 100), c.logged);
  }
}

TEST(PeerTextTest, LogFormIsCutInCharacters) {
  // The ellipsis comes on top of the limit: three characters are kept and it makes a fourth. A
  // text of exactly the limit gets none.
  EXPECT_EQ(peerTextForLog("abcdef", 3), "abc\u2026");
  EXPECT_EQ(peerTextForLog("abc", 3), "abc");
  // An escape counts as the one character it stands for.
  EXPECT_EQ(peerTextForLog("\u202E\u202E\u202E\u202E", 2), "\\u202E\\u202E\u2026");
}

TEST(PeerTextTest, WholeLinesAreEscapedOnlyWhereNeeded) {
  EXPECT_EQ(escapedUnsafeCharacters("Status \u2192 Connected (Studio) \u2014 ok"), "Status \u2192 Connected (Studio) \u2014 ok");
  EXPECT_EQ(escapedUnsafeCharacters("from \"x\u202Ey\"\nforged"), "from \"x\\u202Ey\"\\u000Aforged");
  // Ill-formed bytes are the logger's to repair, not dropped here.
  EXPECT_EQ(escapedUnsafeCharacters("a\xFF\u2028"), "a\xFF\\u2028");
}

}  // namespace
}  // namespace ardvex::app
