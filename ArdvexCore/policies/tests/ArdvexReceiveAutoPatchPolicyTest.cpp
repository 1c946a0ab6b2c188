/*
 * A first channel, a count and a capacity become an inclusive range counted from 1, or nothing
 * when the capacity is zero or less.
 */
#include "ArdvexCore/policies/ArdvexReceiveAutoPatchPolicy.h"

#include <gtest/gtest.h>

#include <limits>
#include <optional>

namespace ardvex {
namespace {

namespace patch = ArdvexReceiveAutoPatchPolicy;

constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
constexpr int64_t kMax = std::numeric_limits<int64_t>::max();

TEST(ArdvexReceiveAutoPatchPolicyTest, PatchRangeStaysWithinTheCappedCapacity) {
  using Range = patch::ChannelRange;
  struct Case {
    int64_t first, count, cap;
    // The capacity is capped at 128, first is clamped to 1 up to that cap, and count is at least
    // 1. {10, 8, 12} would end at 10 + 8 - 1 = 17 and is cut to 12, while {20, 2, 12} starts past
    // the cap and becomes 12 to 12.
    std::optional<Range> expected;
  } cases[] = {
      {3, 4, 16, Range{3, 6}},      {10, 8, 12, Range{10, 12}},  {20, 2, 12, Range{12, 12}},
      {0, 0, 8, Range{1, 1}},       {1, 4, 0, std::nullopt},     {1, 4, 500, Range{1, 4}},
      {1, 4, -3, std::nullopt},     {-7, 2, 8, Range{1, 2}},     {1, 200, 500, Range{1, 128}},
      {100, kMax, 128, Range{100, 128}},  // must not overflow
      {kMax, kMax, kMax, Range{128, 128}},
      {kMin, kMin, 1, Range{1, 1}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.first << " " << c.count << " " << c.cap);
    EXPECT_EQ(patch::patchRange(c.first, c.count, c.cap), c.expected);
  }
}

}  // namespace
}  // namespace ardvex
