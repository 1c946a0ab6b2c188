/*
 * Checks how much audio a send queue may hold before items count as excess. A time budget becomes
 * a frame count, that count divided by a chunk or packet size becomes a limit in queued items, and
 * the limit is subtracted from the queue length. The second test runs each row through both later
 * stages, so one row fixes the limit and the excess together.
 */
#include "ArdvexCore/policies/ArdvexTransmitBacklogPolicy.h"

#include <gtest/gtest.h>

namespace ardvex {
namespace {

TEST(ArdvexTransmitBacklogPolicyTest, BacklogFrames) {
  struct Case {
    int64_t minimum, rate;
    double budgetMs;
    int64_t frames;
  } cases[] = {
      {480, 48000, 40, 1920},
      {480, 48000, 0, 480},     // never below the minimum
      {0, 48000, 0, 1},         // never below 1
      {1, 0, 1500, 2},          // rate 1 Hz: 1.5 frames rounds to 2
      {0, 44100, 10, 441},
      {0, 44100, 0.01, 0 + 1},  // 0.441 rounds to 0: at least 1
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.minimum << " " << c.rate << " " << c.budgetMs);
    EXPECT_EQ(ArdvexTransmitBacklogPolicy::backlogFrames(c.minimum, c.rate, c.budgetMs), c.frames);
  }
}

TEST(ArdvexTransmitBacklogPolicyTest, LimitAndExcess) {
  struct Case {
    int64_t packetFrames, rate, extra;
    // Absent means the frames are divided by the packet size; a present value replaces it, even 0,
    // which then counts as 1.
    std::optional<int64_t> chunk;
    double budgetMs;
    int64_t limit;
  } cases[] = {
      {480, 48000, 2, std::nullopt, 40, 6},   // ceil(1920 / 480) + 2
      {480, 48000, 0, 128, 40, 15},           // ceil(1920 / 128)
      {480, 48000, 0, 0, 40, 1920},           // chunk 0: unit 1
      {480, 48000, 0, std::nullopt, 0, 1},    // frames never below one packet
      {480, 48000, -5, std::nullopt, 0, 1},   // negative extras count as 0
      {500, 48000, 0, std::nullopt, 40, 4},   // 1920 / 500 = 3.84 -> 4
      {0, 48000, 0, std::nullopt, 0, 1},
      {128, 48000, 1, 128, 10, 5},            // ceil(480 / 128) + 1
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.packetFrames << " frames, extra " << c.extra << ", chunk "
                                    << c.chunk.value_or(-1) << ", " << c.budgetMs << " ms");
    EXPECT_EQ(ArdvexTransmitBacklogPolicy::backlogLimit(c.packetFrames, c.rate, c.extra, c.chunk, c.budgetMs),
              c.limit);
    // A queue exactly at the limit has no excess. Where the limit is 1, the first two lengths are
    // both 0.
    for (const int64_t queued : {int64_t{0}, c.limit - 1, c.limit}) {
      EXPECT_EQ(
          ArdvexTransmitBacklogPolicy::itemsOverLimit(queued, c.packetFrames, c.rate, c.extra, c.chunk, c.budgetMs),
          0);
    }
    // With limit 6, a queue of 9 gives 9 - 6 = 3.
    EXPECT_EQ(
        ArdvexTransmitBacklogPolicy::itemsOverLimit(c.limit + 3, c.packetFrames, c.rate, c.extra, c.chunk, c.budgetMs),
        3);
  }
}

}  // namespace
}  // namespace ardvex
