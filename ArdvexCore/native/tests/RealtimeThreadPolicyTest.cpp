#include "ArdvexCore/native/RealtimeThreadPolicy.h"

#include <gtest/gtest.h>

namespace ardvex::native {
namespace {

TEST(RealtimeThreadPolicyTest, PeriodFromFramesAt48kAndRateMonotonicPriority) {
  struct Case {
    uint32_t frameCount;
    uint64_t periodNs;
    int priority;
  } cases[] = {
      {48, 1000000, 70},     // receive thread: 1 ms
      {96, 2000000, 69},     // playback drain: 2 ms
      {240, 5000000, 66},    // outbound: 5 ms
      {1, 20833, 70},        // 10^9 / 48000 = 20833.3 ns, truncated
      {0, 1, 70},            // at least 1 ns
      {49, 1020833, 69},     // a started second millisecond
      {960000, 20000000000, 60},  // 20 s: the lowest priority
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.frameCount);
    const RealtimeSchedule schedule = realtimeScheduleFor(c.frameCount);
    EXPECT_EQ(schedule.periodNs, c.periodNs);
    EXPECT_EQ(schedule.fifoPriority, c.priority);
  }
}

}  // namespace
}  // namespace ardvex::native
