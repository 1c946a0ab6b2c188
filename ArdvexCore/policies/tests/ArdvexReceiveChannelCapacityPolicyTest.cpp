/*
 * Receive channel counts are limited and chosen here, and each result lies between 0 and 128. The
 * same clamp applies to a single count, to the largest of a list and to a capacity that grows. It
 * also applies to the count picked from a fixed value, a primary and two fallbacks.
 */
#include "ArdvexCore/policies/ArdvexReceiveChannelCapacityPolicy.h"

#include <gtest/gtest.h>

#include <limits>
#include <vector>

#include "ArdvexCore/policies/ArdvexReceiveAutoPatchPolicy.h"

namespace ardvex {
namespace {

namespace capacity = ArdvexReceiveChannelCapacityPolicy;
namespace patch = ArdvexReceiveAutoPatchPolicy;

constexpr int64_t kInt64Min = std::numeric_limits<int64_t>::min();
constexpr int64_t kInt64Max = std::numeric_limits<int64_t>::max();

TEST(ArdvexReceiveChannelCapacityPolicyTest, ClampIsTheSameRuleUnderEveryName) {
  const std::pair<int64_t, int64_t> cases[] = {{-4, 0}, {0, 0}, {1, 1}, {127, 127}, {128, 128},
                                               {129, 128}, {300, 128}, {kInt64Min, 0}, {kInt64Max, 128}};
  for (const auto& [count, expected] : cases) {
    SCOPED_TRACE(count);
    EXPECT_EQ(capacity::clampedChannelCount(count), expected);
    EXPECT_EQ(capacity::clampedReceiveChannelCount(count), expected);
    // The auto patch policy has to clamp alike, or the two would disagree on how many channels
    // there are.
    EXPECT_EQ(patch::clampedChannelCount(count), expected);
  }
}

TEST(ArdvexReceiveChannelCapacityPolicyTest, AdvertisedCapacityIsTheLargestCountCapped) {
  struct Case {
    // When false, the list is ignored and {64} gives 0.
    bool receive;
    std::vector<int64_t> counts;
    int64_t expected;
  } cases[] = {
      {false, {64}, 0},          {true, {}, 0},  {true, {8, 200, 16}, 128}, {true, {0, -2}, 0},
      {true, {2, 24, 16}, 24},   {true, {1}, 1}, {true, {kInt64Min, kInt64Max}, 128},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.receive << " " << testing::PrintToString(c.counts));
    EXPECT_EQ(capacity::advertisedChannelCapacity(c.receive, c.counts), c.expected);
    // channelCapacity takes no receive flag, so it is compared only in rows where the flag is on.
    if (c.receive) {
      EXPECT_EQ(capacity::channelCapacity(c.counts), c.expected);
    }
  }
}

TEST(ArdvexReceiveChannelCapacityPolicyTest, GrownCapacityIsTheLargestClampedCount) {
  EXPECT_EQ(capacity::grownChannelCapacity(16, 32, 0), 32);
  EXPECT_EQ(capacity::grownChannelCapacity(-1, 500, 2), 128);
  // The largest value comes first here, so smaller ones after it must not shrink the result.
  EXPECT_EQ(capacity::grownChannelCapacity(64, 8, 16), 64);
  EXPECT_EQ(capacity::grownChannelCapacity(-5, -6, -7), 0);
}

TEST(ArdvexReceiveChannelCapacityPolicyTest, ReceiveChannelCountFirstRuleWins) {
  struct Case {
    bool receive;
    // A fixed value wins over the primary even at 0 or below: -3 beside a primary of 64 gives 0.
    // With receive on, only nullopt moves the choice on to the primary.
    std::optional<int64_t> fixed;
    // The primary counts only above 0, so 1 holds against fallbacks of 64. Otherwise the larger
    // fallback is taken: 10 and 12 give 12.
    int64_t primary, fallbackA, fallbackB;
    int64_t expected;
  } cases[] = {
      {true, std::nullopt, 0, 10, 12, 12},   {true, std::nullopt, 200, 10, 12, 128},
      {true, 24, 64, 0, 0, 24},              {true, -3, 64, 0, 0, 0},
      {false, 24, 64, 0, 0, 0},              {true, std::nullopt, 0, -5, -1, 0},
      {true, std::nullopt, 1, 64, 64, 1},    {true, std::nullopt, -1, 16, 8, 16},
      {true, 0, 64, 64, 64, 0},              // a fixed 0 stays 0
  };
  for (const auto& c : cases) {
    // -999 stands for no fixed value in the trace; no row uses it as a real one.
    SCOPED_TRACE(testing::Message() << c.receive << " " << c.fixed.value_or(-999) << " " << c.primary << " "
                                    << c.fallbackA << " " << c.fallbackB);
    EXPECT_EQ(capacity::receiveChannelCount(c.receive, c.fixed, c.primary, c.fallbackA, c.fallbackB), c.expected);
  }
}

}  // namespace
}  // namespace ardvex
