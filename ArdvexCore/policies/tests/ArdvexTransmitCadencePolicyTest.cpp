/*
 * Checks the arithmetic that ties packet durations to four send intervals: 2.5, 5, 10 and 20 ms.
 * Frames and rate give a duration, the duration picks a bucket, and the bucket's interval is the
 * tick against which packets per tick are counted. The ramp test climbs the same four steps one at
 * a time, while a move downward goes straight to the target.
 */
#include "ArdvexCore/policies/ArdvexTransmitCadencePolicy.h"

#include <gtest/gtest.h>

#include "ArdvexCore/policies/ArdvexTransmitSendBucketName.h"

namespace ardvex {
namespace {

using Bucket = ArdvexTransmitSendBucketName;

TEST(ArdvexTransmitSendBucketNameTest, RawTextsAndIntervals) {
  struct Case {
    Bucket bucket;
    const char* raw;
    double intervalMs;
  } cases[] = {{Bucket::send2_5, "send2_5", 2.5},
               {Bucket::send5, "send5", 5},
               {Bucket::send10, "send10", 10},
               {Bucket::send20, "send20", 20}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.raw);
    EXPECT_EQ(rawValue(c.bucket), c.raw);
    EXPECT_EQ(sendBucketNameFromRawValue(c.raw), c.bucket);
    EXPECT_EQ(intervalMs(c.bucket), c.intervalMs);
    // The four nominal intervals must map back to their own bucket, so intervalMs and the
    // one-argument bucket undo each other here.
    EXPECT_EQ(bucket(c.intervalMs), c.bucket);
  }
  EXPECT_FALSE(sendBucketNameFromRawValue("send2.5"));
  EXPECT_FALSE(sendBucketNameFromRawValue("Send5"));
  EXPECT_FALSE(sendBucketNameFromRawValue(""));
}

TEST(ArdvexTransmitSendBucketNameTest, BucketOfFramesAndRate) {
  struct Case {
    int64_t frames, rate;
    Bucket bucket;
  } cases[] = {
      {120, 48000, Bucket::send2_5},  // 2.5 ms
      {110, 44100, Bucket::send2_5},  // 2.494 ms
      {441, 44100, Bucket::send10},   // 10 ms
      {240, 44100, Bucket::send10},   // 5.44 ms
      {960, 48000, Bucket::send20},
      {240, 48000, Bucket::send5},
      {0, 0, Bucket::send20},         // 1 frame at 1 Hz: 1000 ms
      {0, 48000, Bucket::send2_5},    // one frame
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.frames << " @ " << c.rate);
    EXPECT_EQ(bucket(c.frames, c.rate), c.bucket);
  }
}

TEST(ArdvexTransmitSendBucketNameTest, BucketBoundsBelongToLowerBucket) {
  struct Case {
    double intervalMs;
    Bucket bucket;
  } cases[] = {
      {0, Bucket::send2_5},       {-1, Bucket::send2_5},      {2.51, Bucket::send2_5},
      {2.5100001, Bucket::send5}, {5.0, Bucket::send5},       {5.0000001, Bucket::send10},
      {10.0, Bucket::send10},     {10.0000001, Bucket::send20}, {60, Bucket::send20},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.intervalMs);
    EXPECT_EQ(bucket(c.intervalMs), c.bucket);
    // Snapping yields the bucket's interval: 2.51 goes down to 2.5, 5.0000001 goes up to 10, and
    // 60 comes down to 20.
    EXPECT_EQ(ArdvexTransmitCadencePolicy::snappedIntervalMs(c.intervalMs), intervalMs(c.bucket));
  }
}

TEST(ArdvexTransmitCadencePolicyTest, PacketIntervalAndCounts) {
  EXPECT_EQ(ArdvexTransmitCadencePolicy::packetIntervalMs(120, 48000), 2.5);
  // Frames and rate are each raised to 1 first, so this is 1 frame at 1 Hz.
  EXPECT_EQ(ArdvexTransmitCadencePolicy::packetIntervalMs(-4, -1), 1000.0);

  struct Case {
    double intervalMs;
    // perTick divides the snapped interval, not a constant, by the packet interval: 3 ms snaps to
    // 5, and 5 / 3 = 1.67 gives 2. Intervals of 0 or less give the counts of a 0.001 ms packet:
    // 2.5 / 0.001 = 2500 and 1000 / 0.001 = 1000000.
    int64_t perTick, perSecond;
  } cases[] = {
      {2.5, 1, 400},   {3, 2, 333},     // 5 / 3 rounds to 2
      {7, 1, 143},     // 10 / 7
      {0, 2500, 1000000}, {-3, 2500, 1000000},
      {1, 3, 1000},    // 2.5 / 1 = 2.5 rounds up to 3
      {60, 1, 17},     // 20 / 60 rounds to 0: at least 1
      {5000, 1, 1},    // 0.2 per second: at least 1
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.intervalMs);
    EXPECT_EQ(ArdvexTransmitCadencePolicy::packetsPerTick(c.intervalMs), c.perTick);
    EXPECT_EQ(ArdvexTransmitCadencePolicy::packetsPerSecond(c.intervalMs), c.perSecond);
  }
}

TEST(ArdvexTransmitCadencePolicyTest, OpusPacketsPerSecond) {
  struct Case {
    int64_t packets;
    double intervalMs;
    int64_t perSecond;
  } cases[] = {{8, 2.5, 3200}, {-2, 10, 0}, {1, 3, 333}, {0, 2.5, 0}, {2, 20, 100}};
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.packets << " per " << c.intervalMs);
    // Negative packet counts act as 0, and 0 stays 0 here, whereas packetsPerSecond has a floor of
    // 1. Eight packets every 2.5 ms are 8 * 400 = 3200.
    EXPECT_EQ(ArdvexOpusPacketCadencePolicy::opusPacketsPerSecond(c.packets, c.intervalMs), c.perSecond);
  }
}

TEST(ArdvexTransmitCadenceRampPolicyTest, RampSteps) {
  struct Case {
    double current, target, next;
    std::optional<double> intermediate;
  } cases[] = {
      {2.5, 20, 5, 5},
      {5, 20, 10, 10},
      {10, 20, 20, std::nullopt},     // next step is the target itself
      {20, 5, 5, std::nullopt},       // downward: at once
      {20, 2.5, 2.5, std::nullopt},
      {20, 20, 20, std::nullopt},
      {2.5, 7, 5, 5},
      {5, 7, 7, std::nullopt},        // no step between 5 and 7
      {20, 60, 60, std::nullopt},     // above every step
      {4.99995, 20, 10, 10},          // 5 is within the margin of current
      {2.5, 4.99995, 5, std::nullopt},  // 5 lies within the margin above target
      {19.99995, 20, 20, std::nullopt},       // within the margin: no ramp
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.current << " -> " << c.target);
    // Called again with each result, a ramp from 2.5 to 20 passes 5 and 10. With target 4.99995
    // the result is the step 5, slightly above the target.
    EXPECT_EQ(ArdvexTransmitCadenceRampPolicy::nextInterval(c.current, c.target), c.next);
    // Empty when the next interval already reaches the target, within the margin, so a value here
    // means at least one more change follows.
    EXPECT_EQ(ArdvexTransmitCadenceRampPolicy::nextIntermediateInterval(c.current, c.target), c.intermediate);
    EXPECT_EQ(ArdvexTransmitCadenceRampPolicy::hasIntermediateStep(c.current, c.target), c.intermediate.has_value());
  }
}

}  // namespace
}  // namespace ardvex
