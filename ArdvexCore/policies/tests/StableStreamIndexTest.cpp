#include "ArdvexCore/policies/StableStreamIndex.h"

#include <gtest/gtest.h>

namespace ardvex {
namespace {

// Expected values from an independent FNV-1a (32-bit) computation.
TEST(StableStreamIndexTest, Hash) {
  struct Case {
    const char* text;
    uint32_t hash;
  } cases[] = {
      {"", 0x811C9DC5u},                      // offset basis unchanged
      {"a", 0xE40C292Cu},
      {"source|alice|conn-1", 0x0FAFB138u},
      {"!l`V[[", 1u},                         // FNV-1a gives 0 here: mapped to 1
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(StableStreamIndex::hash(c.text), c.hash);
  }
  static_assert(StableStreamIndex::hash("a") == 0xE40C292Cu);
}

TEST(StableStreamIndexTest, PrefixedPairs) {
  EXPECT_EQ(StableStreamIndex::sourceIndex("alice", "conn-1"), 0x0FAFB138u);
  EXPECT_EQ(StableStreamIndex::destinationIndex("alice", "conn-1"), 0xAF7767ADu);
  EXPECT_EQ(StableStreamIndex::sourceIndex("", ""), 0xF11874F0u);  // "source||"
  EXPECT_EQ(StableStreamIndex::sourceIndex("\xC3\xA9", "x"), 0x263D9E68u);  // UTF-8 bytes of "é"
  // The separator keeps ("ab", "c") and ("a", "bc") apart.
  EXPECT_NE(StableStreamIndex::sourceIndex("ab", "c"), StableStreamIndex::sourceIndex("a", "bc"));
}

}  // namespace
}  // namespace ardvex
