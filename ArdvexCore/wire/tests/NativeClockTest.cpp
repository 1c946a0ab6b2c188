/*
 * Checks the monotonic clock: successive readings may repeat but must not fall, and seconds become
 * whole milliseconds by truncation, with negative, NaN and infinite input pinned to 0 or the
 * maximum.
 */
#include "ArdvexCore/wire/NativeClock.h"

#include <cmath>
#include <limits>

#include <gtest/gtest.h>

namespace ardvex::wire {
namespace {

TEST(NativeClockTest, NeverGoesBackwards) {
  double previous = NativeClock::monotonicSeconds();
  EXPECT_GT(previous, 0.0);
  for (int i = 0; i < 10000; ++i) {
    const double now = NativeClock::monotonicSeconds();
    ASSERT_GE(now, previous);
    previous = now;
  }
}

TEST(NativeClockTest, MillisecondsAreTruncated) {
  struct Case {
    double seconds;
    uint64_t millis;
  } cases[] = {
      {0.0, 0},
      {1.0009, 1000},
      {1234.5678, 1234567},
      {-1.0, 0},
      {std::numeric_limits<double>::quiet_NaN(), 0},
      {std::numeric_limits<double>::infinity(), UINT64_MAX},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.seconds);
    EXPECT_EQ(NativeClock::millisFromSeconds(c.seconds), c.millis);
  }
  // The seconds are read before the milliseconds, so the second reading must not be smaller once
  // the first is truncated too.
  const double before = NativeClock::monotonicSeconds();
  const uint64_t millis = NativeClock::monotonicMillis();
  EXPECT_GE(millis, static_cast<uint64_t>(before * 1000.0));
}

}  // namespace
}  // namespace ardvex::wire
