/*
 * Checks which of two 32-bit sequence numbers is ahead when counting wraps past zero, within a
 * given bound.
 */
#include "ArdvexCore/policies/SequenceMath.h"

#include <gtest/gtest.h>

namespace ardvex {
namespace {

TEST(SequenceMathTest, AheadAcrossWrap) {
  // Modulo 2^32, 1 lies 3 past 0xFFFFFFFE, so it is ahead. kHalfRangeAhead still accepts a
  // distance of 0x7FFFFFFF; the exclusive bound ends at 0x7FFFFFFE.
  struct Case {
    uint32_t a, b, bound;
    bool ahead;
  } cases[] = {
      {1, 0, SequenceMath::kHalfRangeAhead, true},
      {0, 0xFFFFFFFFu, SequenceMath::kHalfRangeAhead, true},
      {1, 0xFFFFFFFEu, SequenceMath::kHalfRangeAhead, true},
      {0xFFFFFFFFu, 0, SequenceMath::kHalfRangeAhead, false},
      {5, 5, SequenceMath::kHalfRangeAhead, false},
      {0x7FFFFFFFu, 0, SequenceMath::kHalfRangeAhead, true},
      {0x80000000u, 0, SequenceMath::kHalfRangeAhead, false},
      {0x7FFFFFFFu, 0, SequenceMath::kHalfRangeAheadExclusive, false},
      {0x7FFFFFFEu, 0, SequenceMath::kHalfRangeAheadExclusive, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.a << " vs " << c.b << " bound " << c.bound);
    EXPECT_EQ(SequenceMath::isAhead(c.a, c.b, c.bound), c.ahead);
    // Equal numbers are where the two functions differ.
    EXPECT_EQ(SequenceMath::isAtOrAhead(c.a, c.b, c.bound), c.ahead || c.a == c.b);
  }
}

}  // namespace
}  // namespace ardvex
