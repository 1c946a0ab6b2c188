/*
 * Checks how an audio block lays out its samples, tracks which frames and channels are valid, and
 * resets itself. Most tests fill a block with known non-zero content, apply one operation, and
 * check both what it cleared and what it left alone. The bit-range test instead applies a chain of
 * operations to one block and compares it with a plain model after each step.
 */
#include "ArdvexCore/native/RTFloatAudioBlock.h"

#include <gtest/gtest.h>

#include <optional>
#include <vector>

namespace ardvex::native {
namespace {

// Fills every sample with a non-zero value and sets every flag and field.
void fillAll(RTFloatAudioBlock& block) {
  for (int64_t i = 0; i < block.channelCount() * block.capacityFrames(); ++i) {
    // Starting at 1 keeps sample 0 non-zero too, so a zero found later can only come from a clear.
    block.samples()[i] = 1.0f + static_cast<float>(i);
  }
  for (int64_t c = 0; c < block.channelCount(); ++c) {
    block.setFramesValid(c, 0, block.capacityFrames());
    block.channelValid()[c] = 1;
  }
  block.frameCount = block.capacityFrames();
  block.timestampSeconds = 1.5;
  block.receiveTimestampSeconds = 2.5;
  block.sequenceNumber = 7;
  block.streamID = 9;
}

// Leaves frameCount to the callers, because clearFrames keeps it while invalidate sets it to 0.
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
    // Index 35, for example, is channel 2, frame 3.
    ASSERT_FALSE(block.isFrameValid(i / 16, i % 16));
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
  // No count clears the whole capacity, and 100 is cut down to the 8 frames there are. A count of
  // 0 clears no frame but still resets the metadata.
  const Case cases[] = {{std::nullopt, 8}, {3, 3}, {0, 0}, {100, 8}};
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.count ? *tc.count : -1);
    RTFloatAudioBlock block(2, 8);
    fillAll(block);
    block.clearFrames(tc.count);
    for (int64_t c = 0; c < 2; ++c) {
      for (int64_t i = 0; i < 8; ++i) {
        const bool cleared = i < tc.clearedFrames;
        // Comparing both ways catches a clear that goes too far as well as one that stops short:
        // for a count of 3, frames 0 to 2 must be zero and 3 to 7 must not.
        EXPECT_EQ(block.channelSamples(c)[i] == 0.0f, cleared) << "channel " << c << " frame " << i;
        EXPECT_EQ(!block.isFrameValid(c, i), cleared) << "channel " << c << " frame " << i;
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
  // Channel 1, frame 3 is sample 1 * 4 + 3 = 7, which fillAll set to 1 + 7 = 8.
  EXPECT_EQ(block.channelSamples(1)[3], 8.0f);
  EXPECT_TRUE(block.isFrameValid(1, 3));
}

TEST(RTFloatAudioBlockTest, ZeroChannelsOnlyClearsMetadata) {
  RTFloatAudioBlock block(0, 32);
  block.sequenceNumber = 3;
  block.frameCount = 5;
  // With no samples to clear, the metadata must still be reset.
  block.clearFrames();
  EXPECT_EQ(block.sequenceNumber, 0u);
  EXPECT_EQ(block.frameCount, 5);
}

// The per-sample flags are bits: ranges that start, end and cross word
// boundaries set, clear, test and copy exactly their frames, checked
// against a plain array of flags.
TEST(RTFloatAudioBlockTest, FrameFlagRangesAcrossWordsMatchPlainFlags) {
  struct Op {
    enum Kind { set, clear, copy } kind;
    // Frames from ..< to of channel 1; a copy sets frames 0 ..< to from the
    // source's channel 0, sourceFrame on.
    int64_t from, to;
    int64_t sourceFrame = 0;
  };
  constexpr int64_t kFrames = 200;
  // The source of the copies: every third frame valid, and a run 60 ..< 140.
  RTFloatAudioBlock source(1, kFrames);
  std::vector<bool> sourceFlags(kFrames);
  for (int64_t f = 0; f < kFrames; ++f) {
    // The sparse pattern shows up a copy shifted by one frame, and the run covers all of 64 to
    // 127. Around its end, 139 is valid, 140 is not and 141 is again, as a multiple of three.
    sourceFlags[static_cast<size_t>(f)] = f % 3 == 0 || (f >= 60 && f < 140);
    if (sourceFlags[static_cast<size_t>(f)]) source.setFrameValid(0, f);
  }
  // The order matters, as each operation starts from the flags the previous ones left. The range
  // 64 to 64 is empty and must change nothing. The last copy follows a set of all 200 frames, so
  // it must also clear: frame 0 takes source frame 1, which is invalid, while frame 199 lies
  // outside the copy and stays set.
  const std::vector<Op> ops = {
      {Op::set, 0, 64},    {Op::clear, 3, 5},    {Op::set, 63, 65},    {Op::set, 100, 199},
      {Op::clear, 64, 64}, {Op::clear, 70, 190}, {Op::set, 127, 129},  {Op::copy, 0, 130, 37},
      {Op::copy, 0, 5, 63},  {Op::set, 0, 200},  {Op::copy, 0, 64, 64}, {Op::copy, 0, 199, 1},
  };
  RTFloatAudioBlock block(2, kFrames);
  block.setFramesValid(0, 0, kFrames);  // a neighbour the ranges must not touch
  std::vector<bool> flags(kFrames);
  for (size_t i = 0; i < ops.size(); ++i) {
    const Op& op = ops[i];
    SCOPED_TRACE(i);
    if (op.kind == Op::set) {
      block.setFramesValid(1, op.from, op.to);
      for (int64_t f = op.from; f < op.to; ++f) flags[static_cast<size_t>(f)] = true;
    } else if (op.kind == Op::clear) {
      block.setFramesInvalid(1, op.from, op.to);
      for (int64_t f = op.from; f < op.to; ++f) flags[static_cast<size_t>(f)] = false;
    } else {
      block.copyFrameValidity(1, source, 0, op.sourceFrame, op.to);
      for (int64_t f = 0; f < op.to; ++f) {
        const int64_t s = op.sourceFrame + f;
        flags[static_cast<size_t>(f)] = s < kFrames && sourceFlags[static_cast<size_t>(s)];
      }
    }
    for (int64_t f = 0; f < kFrames; ++f) {
      // Looks at the whole channel, not just the range, so a stray bit outside it is caught too.
      ASSERT_EQ(block.isFrameValid(1, f), flags[static_cast<size_t>(f)]) << "frame " << f;
      ASSERT_TRUE(block.isFrameValid(0, f)) << "frame " << f;
    }
    // Every run of up to 70 frames from a few starts: all valid or not.
    for (const int64_t from : {0, 1, 62, 63, 64, 65, 127, 130}) {
      // A count of 0 leaves the expected value true: an empty run counts as all valid. From 130,
      // the longest run ends exactly at frame 200.
      for (int64_t count = 0; count <= 70 && from + count <= kFrames; ++count) {
        bool all = true;
        for (int64_t f = from; f < from + count; ++f) all = all && flags[static_cast<size_t>(f)];
        ASSERT_EQ(block.allFramesValid(1, from, count), all) << from << " + " << count;
      }
    }
  }
}

TEST(RTFloatAudioBlockDeathTest, BadCountsAreFatal) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(RTFloatAudioBlock(-1, 4), "negative");
  EXPECT_DEATH(RTFloatAudioBlock(4, -1), "negative");
  // The product is 2^62 samples, which still fits in int64_t, but at 4 bytes a sample the size
  // would be 2^64 bytes.
  EXPECT_DEATH(RTFloatAudioBlock(int64_t{1} << 32, int64_t{1} << 30), "overflows");
  RTFloatAudioBlock block(1, 4);
  // Unlike a count that is too large, a negative one is not clamped.
  EXPECT_DEATH(block.clearFrames(-1), "negative");
}

}  // namespace
}  // namespace ardvex::native
