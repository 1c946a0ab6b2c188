/*
 * Checks the arithmetic that turns durations and sample rates into whole frame counts, and the
 * tables that limit Opus frame sizes, encoder complexity and receive buffer lengths. Most cases
 * sit on a boundary, such as a half frame, a tie between two options or a value just past a
 * tolerance, because that is where a rewritten formula would first differ. Expected doubles are
 * compared exactly, which works since the values are handed back as whole milliseconds without
 * inexact arithmetic.
 */
#include "ArdvexCore/policies/ArdvexCodecPolicy.h"

#include <algorithm>

#include <gtest/gtest.h>

namespace ardvex {
namespace {

// Frames are ms * rate / 1000. The 2.5 ms at 1000 Hz row gives 2.5 frames and expects 3, which
// rounding to even would turn into 2.
TEST(ArdvexCodecPolicyTest, FrameCountRoundsHalfAwayFromZero) {
  struct Case {
    double ms;
    int64_t rate;
    int64_t frames;
  } cases[] = {
      {10, 48000, 480},
      {2.5, 44100, 110},    // 110.25 rounds down
      {0, 48000, 1},        // never below one frame
      {2.5, 48000, 120},
      {20, 44100, 882},
      {0.5, 1, 1},          // 0.0005 -> 0 -> at least 1
      {1.5, 1000, 2},       // 1.5 frames: half away from zero
      {2.5, 1000, 3},       // 2.5 frames: not to even
      {3.5, 1000, 4},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.ms << " ms at " << c.rate);
    EXPECT_EQ(ArdvexCodecPolicy::frameCount(c.ms, c.rate), c.frames);
  }
}

// The count is scaled by toRate / fromRate and rounded: 480 * 44100 / 48000 = 441. A zero or
// negative rate leaves 480 as it is, while a zero or negative frame count becomes 1.
TEST(ArdvexCodecPolicyTest, ConvertedFrameCount) {
  struct Case {
    int64_t frames, toRate, fromRate, expected;
  } cases[] = {
      {480, 44100, 48000, 441},
      {480, 0, 48000, 480},   // invalid rate: frames unchanged
      {0, 44100, 48000, 1},   // invalid frames: at least 1
      {-5, 44100, 48000, 1},
      {480, 44100, -1, 480},
      {1, 8000, 48000, 1},    // 0.1666 -> 0 -> at least 1
      {3, 1, 2, 2},           // 1.5 -> 2
      {441, 48000, 44100, 480},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.frames << " " << c.toRate << "/" << c.fromRate);
    EXPECT_EQ(ArdvexCodecPolicy::convertedFrameCount(c.frames, c.toRate, c.fromRate), c.expected);
  }
}

// The accepted sizes are 2.5, 5, 10, 20, 40 and 60 ms at 48 kHz. Sweeping the range also covers
// the neighbours of each size, and ASSERT stops at the first mismatch instead of reporting
// thousands.
TEST(ArdvexCodecPolicyTest, OpusFrameSizes) {
  for (int64_t frames = -1; frames <= 4000; ++frames) {
    const bool expected =
        frames == 120 || frames == 240 || frames == 480 || frames == 960 || frames == 1920 || frames == 2880;
    ASSERT_EQ(ArdvexCodecPolicy::isValidOpusFrameSize(frames), expected) << frames;
  }
}

// Without voice, more channels and shorter intervals lower the complexity. The short interval has
// a small tolerance, so 16 channels at 2.51 ms still give 0 but 2.52 ms gives 1; the 10 ms limit
// has none upwards, as 32 channels go from 3 to 5 at 10.01 ms. The voice rows give 7 whatever the
// channels and interval.
TEST(ArdvexCodecPolicyTest, OpusComplexity) {
  struct Case {
    bool voice;
    int64_t channels;
    double intervalMs;
    int complexity;
  } cases[] = {
      {false, 16, 2.5, 0}, {false, 16, 5, 1},   {false, 8, 2.5, 2},  {false, 15, 2.51, 2},
      {false, 16, 2.51, 0}, {false, 16, 2.52, 1}, {false, 32, 10, 3}, {false, 32, 20, 5},
      {false, 31, 10, 5},   {false, 32, 10.01, 5}, {false, 1, 20, 5},  {true, 128, 2.5, 7},
      {true, 1, 20, 7},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.voice << " " << c.channels << " ch " << c.intervalMs << " ms");
    EXPECT_EQ(ArdvexCodecPolicy::opusComplexity(c.voice, c.channels, c.intervalMs), c.complexity);
  }
}

TEST(ArdvexCodecPolicyTest, ReceiveBufferOptions) {
  const auto& options = ArdvexCodecPolicy::receiveBufferOptionsMs;
  // The size fits 5 and 10 followed by the multiples of 20 up to 60000: 2 + 3000.
  ASSERT_EQ(options.size(), 3002u);
  EXPECT_EQ(options[0], 5.0);
  EXPECT_EQ(options[1], 10.0);
  EXPECT_EQ(options[2], 20.0);
  EXPECT_EQ(options[3], 40.0);
  EXPECT_EQ(options[4], 60.0);
  EXPECT_EQ(options.back(), 60000.0);
  EXPECT_TRUE(std::is_sorted(options.begin(), options.end()));
  // Sorting alone would allow equal neighbours; finding none makes the list strictly increasing.
  EXPECT_EQ(std::adjacent_find(options.begin(), options.end()), options.end());
}

// Clamping keeps values within 5 to 60000 without snapping them to an option. The nearest option
// is by distance: 59989 is 9 from 59980 and 11 from 60000, and 59991 is the reverse.
TEST(ArdvexCodecPolicyTest, ClampAndNearestReceiveBuffer) {
  struct Case {
    double ms, clamped, nearest;
  } cases[] = {
      {0, 5, 5},
      {-100, 5, 5},
      {5, 5, 5},
      {15, 15, 10},        // tie between 10 and 20: earlier wins
      {30, 30, 20},        // tie between 20 and 40
      {51, 51, 60},
      {50, 50, 40},        // tie between 40 and 60
      {60000, 60000, 60000},
      {60000.5, 60000, 60000},
      {70000, 60000, 60000},
      {59989, 59989, 59980},
      {59991, 59991, 60000},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.ms);
    EXPECT_EQ(ArdvexCodecPolicy::clampReceiveBufferMs(c.ms), c.clamped);
    EXPECT_EQ(ArdvexCodecPolicy::nearestReceiveBufferMs(c.ms), c.nearest);
  }
}

}  // namespace
}  // namespace ardvex
