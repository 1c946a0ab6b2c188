/*
 * Checks how connection latency figures are derived from measurements that may be negative, NaN or
 * not yet known. Bad values count as zero, so one bad part cannot pull a total down or turn it
 * into NaN.
 */
#include "ArdvexCore/policies/ArdvexConnectionMetricPolicy.h"

#include <cmath>
#include <limits>

#include <gtest/gtest.h>

#include "ArdvexCore/policies/tests/NotANumber.h"

namespace ardvex {
namespace {

using test::kNaN;
constexpr double kInf = std::numeric_limits<double>::infinity();

TEST(ArdvexConnectionMetricPolicyTest, OneWayLatencyIsHalfTheNonNegativeRoundTrip) {
  struct Case {
    double roundTrip;
    double expected;
  } cases[] = {{25, 12.5}, {-3, 0}, {0, 0}, {-0.0001, 0}, {1, 0.5}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.roundTrip);
    EXPECT_DOUBLE_EQ(ArdvexConnectionMetricPolicy::oneWayLatencyMs(c.roundTrip), c.expected);
  }
}

// Only the lower side is bounded: positive infinity passes through unchanged, while negative
// infinity and NaN become 0.
TEST(ArdvexConnectionMetricPolicyTest, NonNegativeTurnsNegativesAndNaNIntoZero) {
  struct Case {
    double value;
    double expected;
  } cases[] = {{3.5, 3.5}, {0, 0}, {-1, 0}, {kNaN, 0}, {-kInf, 0}, {kInf, kInf}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    EXPECT_EQ(ArdvexConnectionMetricPolicy::nonNegativeMs(c.value), c.expected);
  }
}

// One unknown part makes the whole latency unknown, whatever the value. A result of 0 is
// ambiguous, since it also stands for a known value that was zero, negative or NaN; isLatencyKnown
// is what tells them apart.
TEST(ArdvexConnectionMetricPolicyTest, LatencyNeedsAllFourPartsKnown) {
  struct Case {
    bool a, b, c, d;
    double value;
    bool known;
    double expected;
  } cases[] = {
      {true, true, true, true, 30, true, 30},  {true, true, true, false, 30, false, 0},
      {false, true, true, true, 30, false, 0}, {true, false, true, true, 30, false, 0},
      {true, true, false, true, 30, false, 0}, {true, true, true, true, -1, true, 0},
      {true, true, true, true, kNaN, true, 0}, {true, true, true, true, 0, true, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.a << c.b << c.c << c.d << " value " << c.value);
    EXPECT_EQ(ArdvexConnectionMetricPolicy::isLatencyKnown(c.a, c.b, c.c, c.d), c.known);
    EXPECT_EQ(ArdvexConnectionMetricPolicy::latencyIfKnown(c.a, c.b, c.c, c.d, c.value), c.expected);
  }
}

// Parts are floored at zero before adding, not the sum afterwards: 10, -5 and 2.5 give 12.5, not
// 7.5, and NaN, 4 and 1 give 5.
TEST(ArdvexConnectionMetricPolicyTest, SumCountsOnlyNonNegativeParts) {
  struct Case {
    double x, y, z, expected;
  } cases[] = {{10, -5, 2.5, 12.5}, {-1, -2, -3, 0}, {kNaN, 4, 1, 5}, {1, 2, 3, 6}, {0, 0, 0, 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.x << ", " << c.y << ", " << c.z);
    EXPECT_DOUBLE_EQ(ArdvexConnectionMetricPolicy::summedLatencyMs(c.x, c.y, c.z), c.expected);
  }
}

}  // namespace
}  // namespace ardvex
