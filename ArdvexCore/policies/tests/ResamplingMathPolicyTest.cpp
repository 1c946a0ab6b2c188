#include "ArdvexCore/policies/ResamplingMathPolicy.h"

#include <vector>

#include <gtest/gtest.h>

namespace ardvex {
namespace {

namespace RM = ResamplingMathPolicy;
using Plan = RM::PositionedWritePlan;

TEST(ResamplingMathPolicyTest, ConvertedFrameCounts) {
  struct Case {
    int64_t frames, sr, tr, atLeastOne, allowingZero;
  } cases[] = {
      {480, 48000, 44100, 441, 441},  // (480 x 44100 + 24000) / 48000
      {1, 48000, 8000, 1, 0},         // 0.167: a minimum of one frame, or none
      {0, 48000, 44100, 0, 0},        // invalid frames: max(frames, 0)
      {-3, 48000, 44100, 0, 0},
      {256, 48000, 48000, 256, 256},
      {480, 0, 44100, 480, 480},      // invalid rate: unchanged
      {480, 48000, -1, 480, 480},
      {1, 2, 1, 1, 1},                // 0.5 rounds up
      {3, 2, 1, 2, 2},                // 1.5 rounds up
      {441, 44100, 48000, 480, 480},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.frames << " " << c.sr << " -> " << c.tr);
    EXPECT_EQ(RM::convertedFrameCount(c.frames, c.sr, c.tr), c.atLeastOne);
    EXPECT_EQ(RM::convertedFrameCountAllowingZero(c.frames, c.sr, c.tr), c.allowingZero);
  }
}

TEST(ResamplingMathPolicyTest, CarryingConversion) {
  RM::FractionalResampleAccumulator exact;
  for (int block = 0; block < 4; ++block) {
    EXPECT_EQ(RM::convertedFrameCountCarrying(441, 44100, 48000, exact), 480);
    EXPECT_EQ(exact.carry, 0);
  }

  // 100 frames at 48000 are 91.875 at 44100: eight blocks give exactly 735.
  RM::FractionalResampleAccumulator fractional;
  int64_t total = 0;
  for (int block = 0; block < 8; ++block) {
    const int64_t frames = RM::convertedFrameCountCarrying(100, 48000, 44100, fractional);
    EXPECT_TRUE(frames == 91 || frames == 92) << frames;
    total += frames;
  }
  EXPECT_EQ(total, 735);
  EXPECT_EQ(fractional.carry, 0);

  // A block that converts to nothing still yields one frame, not paid back.
  RM::FractionalResampleAccumulator tiny;
  EXPECT_EQ(RM::convertedFrameCountCarrying(1, 48000, 44100, tiny), 1);
  EXPECT_EQ(tiny.carry, 44100);
  EXPECT_EQ(RM::convertedFrameCountCarrying(1, 48000, 44100, tiny), 1);
  EXPECT_EQ(tiny.carry, 40200);

  // Invalid or equal rates leave the carry alone.
  RM::FractionalResampleAccumulator untouched{123};
  EXPECT_EQ(RM::convertedFrameCountCarrying(256, 48000, 48000, untouched), 256);
  EXPECT_EQ(RM::convertedFrameCountCarrying(0, 48000, 44100, untouched), 0);
  EXPECT_EQ(RM::convertedFrameCountCarrying(64, 0, 44100, untouched), 64);
  EXPECT_EQ(untouched.carry, 123);
}

TEST(ResamplingMathPolicyTest, CapacityAndLargestConversion) {
  struct Capacity {
    int64_t frames, sr, tr, capacity;
  } capacities[] = {
      {0, 48000, 48000, 17},   // one frame + 16
      {480, 48000, 96000, 976},
      {480, 0, 96000, 496},    // invalid rate: unconverted
      {1, 48000, 8000, 17},    // converted count at least 1
  };
  for (const auto& c : capacities) {
    SCOPED_TRACE(testing::Message() << c.frames << " " << c.sr << " -> " << c.tr);
    EXPECT_EQ(RM::resamplerOutputCapacity(c.frames, c.sr, c.tr), c.capacity);
  }

  struct Largest {
    std::vector<int64_t> counts;
    int64_t sr, tr, converted;
  } largest[] = {
      {{}, 48000, 44100, 0},
      {{120, 480, 240}, 48000, 44100, 441},
      {{-1, 0}, 48000, 44100, 0},
      {{5, 3}, 48000, 48000, 5},
      {{1}, 48000, 8000, 1},
      {{7}, 0, 8000, 7},
  };
  for (const auto& c : largest) {
    SCOPED_TRACE(testing::Message() << c.counts.size() << " counts " << c.sr << " -> " << c.tr);
    EXPECT_EQ(RM::largestConvertedFrameCount(c.counts, c.sr, c.tr), c.converted);
  }
}

TEST(ResamplingMathPolicyTest, ConvertedSampleCount) {
  struct Case {
    int64_t frames, channels, sr, tr, bias, samples;
  } cases[] = {
      {480, 2, 48000, 44100, 0, 882},
      {1, 1, 3, 2, 0, 0},     // 2 / 3 truncates: no minimum
      {1, 1, 3, 2, 2, 1},     // (2 + 2) / 3
      {1, 1, 3, 2, -5, 0},    // a negative bias counts as 0
      {-2, 3, 48000, 44100, 0, 0},
      {4, 0, 48000, 44100, 0, 0},
      {4, 3, 0, 44100, 0, 12},
      {4, 3, 48000, 48000, 99, 12},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.frames << "x" << c.channels << " " << c.sr << " -> " << c.tr << " bias "
                                    << c.bias);
    EXPECT_EQ(RM::convertedSampleCount(c.frames, c.channels, c.sr, c.tr, c.bias), c.samples);
  }
}

TEST(ResamplingMathPolicyTest, MaxRoundingError) {
  struct Case {
    std::vector<int64_t> counts;
    int64_t sr, tr, error;
  } cases[] = {
      {{}, 48000, 44100, 0},
      {{120, 480, 240, 1, 7}, 48000, 44100, 0},  // half-up and half-away agree on positives
      {{3, 5, 7}, 2, 1, 0},                       // exact halves
      {{480}, 48000, 48000, 0},
      {{480}, 0, 44100, 0},
      {{0}, 48000, 44100, 0},
      {{-480, 480}, 48000, 44100, 441},           // negative: exact -441, integer 0
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.counts.size() << " counts " << c.sr << " -> " << c.tr);
    EXPECT_EQ(RM::maxRoundingError(c.counts, c.sr, c.tr), c.error);
  }
}

TEST(ResamplingMathPolicyTest, PlanPositionedWrite) {
  struct Case {
    const char* name;
    int64_t start, count, frontier, read, capacity, guard;
    Plan plan;
  } cases[] = {
      {"append across a gap", 20, 5, 10, 0, 64, 8, {10, 20, 5, 0, 25, false}},
      {"append at the frontier", 10, 5, 10, 0, 64, 8, {0, 10, 5, 0, 15, false}},
      {"append ending at read + capacity is refused", 0, 64, 0, 0, 64, 8, {0, 0, 0, 64, 0, true}},
      {"append ending one earlier is accepted", 0, 63, 0, 0, 64, 8, {0, 0, 63, 0, 63, false}},
      {"overlap drops frames before read + guard", 100, 10, 120, 100, 64, 8, {0, 108, 2, 8, 120, false}},
      {"overlap entirely late", 100, 5, 120, 100, 64, 8, {0, 108, 0, 5, 120, false}},
      {"overlap extending the frontier", 115, 10, 120, 100, 64, 8, {0, 115, 10, 0, 125, false}},
      {"overlap ending at read + capacity - 1", 100, 63, 120, 100, 64, 8, {0, 108, 55, 8, 163, false}},
      {"empty write", 5, 0, 10, 0, 64, 8, {0, 10, 0, 0, 10, false}},
      {"negative count", 5, -3, 10, 0, 64, 8, {0, 10, 0, 0, 10, false}},
      {"negative start", -1, 4, 10, 0, 64, 8, {0, 10, 0, 4, 10, false}},
      {"start so far out that the end overflows", INT64_MAX - 2, 5, 10, 0, 64, 8, {0, 10, 0, 5, 10, true}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(RM::planPositionedWrite(c.start, c.count, c.frontier, c.read, c.capacity, c.guard), c.plan);
  }
}

// An overlapping write used to skip the capacity check and could run up to
// capacity frames past the reader, overwriting audio not yet played.
TEST(ResamplingMathPolicyTest, OverlappingWriteThatWouldOverrunReaderIsRefused) {
  struct Case {
    const char* name;
    int64_t start, count, frontier, read;
  } cases[] = {
      {"long write from behind the frontier", 10, 100, 20, 0},
      {"one frame too far", 100, 64, 120, 100},
      {"late frames do not make room", 90, 80, 120, 100},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(RM::planPositionedWrite(c.start, c.count, c.frontier, c.read, 64, 8),
              (Plan{0, c.frontier, 0, c.count, c.frontier, true}));
  }
}

// With the reader within the late guard of the frontier, a late overlapping
// write starts beyond the frontier; the positions it skips used to stay
// unwritten under the new frontier and replay the samples a lap old.
TEST(ResamplingMathPolicyTest, LateOverlapSilencesTheFrontierPositionsItSkips) {
  // read + guard = 103 lies 3 frames past the frontier at 100.
  EXPECT_EQ(RM::planPositionedWrite(95, 20, 100, 95, 64, 8), (Plan{3, 103, 12, 8, 115, false}));
  // Reader further back: the first frame in time is behind the frontier, no gap.
  EXPECT_EQ(RM::planPositionedWrite(95, 20, 100, 90, 64, 8), (Plan{0, 98, 17, 3, 115, false}));
}

}  // namespace
}  // namespace ardvex
