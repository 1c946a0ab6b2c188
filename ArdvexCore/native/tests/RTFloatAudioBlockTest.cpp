#include "ArdvexCore/native/RTFloatAudioBlock.h"

#include <gtest/gtest.h>

#include <optional>

namespace ardvex::native {
namespace {

// Fills every sample with a non-zero value and sets every flag and field.
void fillAll(RTFloatAudioBlock& block) {
  for (int64_t i = 0; i < block.channelCount() * block.capacityFrames(); ++i) {
    block.samples()[i] = 1.0f + static_cast<float>(i);
    block.frameValid()[i] = 1;
  }
  for (int64_t c = 0; c < block.channelCount(); ++c) block.channelValid()[c] = 1;
  block.frameCount = block.capacityFrames();
  block.timestampSeconds = 1.5;
  block.receiveTimestampSeconds = 2.5;
  block.sequenceNumber = 7;
  block.streamID = 9;
}

void expectMetadataCleared(const RTFloatAudioBlock& block) {
  EXPECT_EQ(block.timestampSeconds, 0.0);
  EXPECT_EQ(block.receiveTimestampSeconds, 0.0);
  EXPECT_EQ(block.sequenceNumber, 0u);
  EXPECT_EQ(block.streamID, 0u);
  for (int64_t c = 0; c < block.channelCount(); ++c) EXPECT_FALSE(block.isChannelValid(c));
}

TEST(RTFloatAudioBlockTest, StartsZeroedWithChannelMajorLayout) {
  RTFloatAudioBlock block(3, 16);
  for (int64_t i = 0; i < 3 * 16; ++i) {
    ASSERT_EQ(block.samples()[i], 0.0f);
    ASSERT_EQ(block.frameValid()[i], 0);
  }
  expectMetadataCleared(block);
  EXPECT_EQ(block.frameCount, 0);
  EXPECT_EQ(block.channelSamples(2), block.samples() + 32);
}

TEST(RTFloatAudioBlockTest, ClearFramesClearsLeadingFramesOfEveryChannelButKeepsFrameCount) {
  struct Case {
    std::optional<int64_t> count;
    int64_t clearedFrames;
  };
  const Case cases[] = {{std::nullopt, 8}, {3, 3}, {0, 0}, {100, 8}};
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.count ? *tc.count : -1);
    RTFloatAudioBlock block(2, 8);
    fillAll(block);
    block.clearFrames(tc.count);
    for (int64_t c = 0; c < 2; ++c) {
      for (int64_t i = 0; i < 8; ++i) {
        const bool cleared = i < tc.clearedFrames;
        EXPECT_EQ(block.channelSamples(c)[i] == 0.0f, cleared) << "channel " << c << " frame " << i;
        EXPECT_EQ(block.frameValid()[c * 8 + i] == 0, cleared) << "channel " << c << " frame " << i;
      }
    }
    expectMetadataCleared(block);
    EXPECT_EQ(block.frameCount, 8);
  }
}

TEST(RTFloatAudioBlockTest, InvalidateKeepsSamplesAndFrameFlags) {
  RTFloatAudioBlock block(2, 4);
  fillAll(block);
  block.invalidate();
  expectMetadataCleared(block);
  EXPECT_EQ(block.frameCount, 0);
  EXPECT_EQ(block.channelSamples(1)[3], 8.0f);
  EXPECT_EQ(block.frameValid()[7], 1);
}

TEST(RTFloatAudioBlockTest, ZeroChannelsOnlyClearsMetadata) {
  RTFloatAudioBlock block(0, 32);
  block.sequenceNumber = 3;
  block.frameCount = 5;
  block.clearFrames();
  EXPECT_EQ(block.sequenceNumber, 0u);
  EXPECT_EQ(block.frameCount, 5);
}

TEST(RTFloatAudioBlockDeathTest, BadCountsAreFatal) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(RTFloatAudioBlock(-1, 4), "negative");
  EXPECT_DEATH(RTFloatAudioBlock(4, -1), "negative");
  EXPECT_DEATH(RTFloatAudioBlock(int64_t{1} << 32, int64_t{1} << 30), "overflows");
  RTFloatAudioBlock block(1, 4);
  EXPECT_DEATH(block.clearFrames(-1), "negative");
}

}  // namespace
}  // namespace ardvex::native
