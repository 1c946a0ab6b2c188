#include "ArdvexCore/policies/ChannelPresenceTracker.h"

#include <vector>

#include <gtest/gtest.h>

namespace ardvex {
namespace {

using Channels = std::set<int64_t>;

TEST(ChannelPresenceTrackerTest, ChannelsFallOutAfterTheWindow) {
  ChannelPresenceTracker tracker(4);
  tracker.observeChannels(7, 1, 3, 10);
  EXPECT_EQ(tracker.activeChannels(7, 10), Channels({1, 2}));
  EXPECT_EQ(tracker.activeChannels(7, 14), Channels({1, 2}));
  EXPECT_EQ(tracker.activeChannels(7, 15), Channels{});  // an answer, not absent
  // A stored sequence newer than the asked one is not present.
  EXPECT_EQ(tracker.activeChannels(7, 9), Channels{});
  EXPECT_FALSE(tracker.activeChannels(8, 10));
  tracker.forgetStream(7);
  EXPECT_FALSE(tracker.activeChannels(7, 10));
  tracker.forgetStream(99);
}

TEST(ChannelPresenceTrackerTest, WrapAroundKeepsTheNewestSighting) {
  struct Step {
    uint32_t observed;
    uint32_t stored;
  } steps[] = {
      {0xFFFFFFFEu, 0xFFFFFFFEu},
      {0x00000001u, 0x00000001u},  // 3 ahead across the wrap
      {0xFFFFFFFFu, 0x00000001u},  // 0xFFFFFFFE ahead: older, ignored
      {0x00000001u, 0x00000001u},  // equal stores the same value
      {0x7FFFFFFFu, 0x7FFFFFFFu},  // 0x7FFFFFFE ahead: the largest step that counts
      {0xFFFFFFFEu, 0x7FFFFFFFu},  // 0x7FFFFFFF ahead: counts as older
  };
  ChannelPresenceTracker tracker(1);
  for (const auto& step : steps) {
    SCOPED_TRACE(step.observed);
    tracker.observeChannels(1, 1, 2, step.observed);
    // Present exactly at the stored value and one after it, not one before.
    EXPECT_EQ(tracker.activeChannels(1, step.stored), Channels({1}));
    EXPECT_EQ(tracker.activeChannels(1, step.stored + 1), Channels({1}));
    EXPECT_EQ(tracker.activeChannels(1, step.stored + 2), Channels{});
  }
}

TEST(ChannelPresenceTrackerTest, ListsSkipNegativeChannelsAndWindowZeroActsAsOne) {
  ChannelPresenceTracker tracker(0);
  EXPECT_EQ(tracker.absenceWindow(), 1u);
  const std::vector<int64_t> negativeOnly = {-1, -5};
  tracker.observeChannels(3, negativeOnly, 100);
  EXPECT_FALSE(tracker.activeChannels(3, 100));  // nothing recorded, no entry

  const std::vector<int64_t> channels = {-2, 0, 300, 300};
  tracker.observeChannels(3, channels, 100);
  EXPECT_EQ(tracker.activeChannels(3, 101), Channels({0, 300}));
  tracker.observeChannels(3, -4, 2, 102);
  EXPECT_EQ(tracker.activeChannels(3, 102), Channels({0, 1}));
}

}  // namespace
}  // namespace ardvex
