#include "ArdvexCore/policies/ArdvexPCMPacketChunkPolicy.h"

#include <gtest/gtest.h>

#include "ArdvexCore/policies/ArdvexRedundancyPolicy.h"

namespace ardvex {
namespace {

namespace Chunk = ArdvexPCMPacketChunkPolicy;

TEST(ArdvexPCMPacketChunkPolicyTest, OpusLimitLeavesRoomForHeadersAndSeal) {
  EXPECT_EQ(Chunk::opusChannelByteLimit, Chunk::maxDatagramBytes - 36 - 32 - Chunk::sealOverheadBytes);
}

TEST(ArdvexPCMPacketChunkPolicyTest, MaxChannelsPerPacket) {
  struct Case {
    int64_t bytesPerSample, channels;
  } cases[] = {{2, 551}, {3, 367}, {4, 275}, {2000, 1}, {1104, 1}, {1103, 1}, {0, 1103}, {-3, 1103}, {1, 1103}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.bytesPerSample);
    EXPECT_EQ(Chunk::maxChannelsPerPacket(c.bytesPerSample), c.channels);
  }
}

TEST(ArdvexPCMPacketChunkPolicyTest, FramesPerPacket) {
  struct Case {
    int64_t channels, bytesPerSample, frames;
  } cases[] = {
      {1, 4, 128},    // p = 4
      {2, 4, 128},    // p = 8
      {3, 3, 122},    // p = 9
      {128, 4, 2},    // p = 512
      {300, 4, 1},    // p = 1200
      {0, 0, 128},    // both clamped to 1
      {1103, 1, 1},   // p = 1103, the last divided case
      {552, 2, 1},    // p = 1104
      {4, 3, 91},     // p = 12
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.channels << " ch x " << c.bytesPerSample << " B");
    EXPECT_EQ(Chunk::framesPerPacket(c.channels, c.bytesPerSample), c.frames);
  }
}

TEST(ArdvexPCMPacketChunkPolicyTest, PacketCount) {
  struct Case {
    int64_t frames, channels, bytesPerSample, packets;
  } cases[] = {
      {480, 2, 3, 4},       // 6 bytes a frame: 128 frames a packet
      {480, 4, 3, 6},       // 12 bytes a frame: 91 frames a packet
      {480, 128, 4, 240},   // one group of 128, 2 frames a packet
      {480, 1, 4, 4},       // 128 frames a packet
      {0, 64, 3, 0},
      {-10, 64, 3, 0},
      {120, 400, 3, 240},   // 2 groups of 367 channels at 1 frame a packet
      {128, 1, 4, 1},
      {129, 1, 4, 2},
      {480, 0, 4, 4},       // no channels count as one
      {10, 3, 2000, 30},    // oversized samples: a group per channel
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.frames << " frames, " << c.channels << " ch x " << c.bytesPerSample << " B");
    EXPECT_EQ(Chunk::packetCount(c.frames, c.channels, c.bytesPerSample), c.packets);
  }
}

TEST(ArdvexPCMPacketChunkPolicyTest, ProratedPacketCount) {
  struct Case {
    int64_t frames, total, channels, bytesPerSample, packets;
  } cases[] = {
      {480, 128, 64, 4, 120},  // half of 240
      {480, 128, 128, 4, 240},
      {480, 2, 1, 3, 2},       // half of 4
      {480, 4, 1, 3, 2},       // a quarter of 6 = 1.5 rounds away from zero
      {480, 0, 0, 4, 4},       // both clamped to 1
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.channels << " of " << c.total);
    EXPECT_EQ(Chunk::proratedPacketCount(c.frames, c.total, c.channels, c.bytesPerSample), c.packets);
  }
}

TEST(ArdvexRedundancyPolicyTest, CopiesAndClamp) {
  struct Case {
    bool opus;
    double intervalMs;
    int64_t copies;
  } cases[] = {{true, 2.5, 2}, {true, 2.51, 2}, {true, 2.52, 1}, {true, 5, 1}, {false, 2.5, 1}, {false, 20, 1}};
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.opus << " " << c.intervalMs);
    EXPECT_EQ(ArdvexRedundancyPolicy::packetCopies(c.opus, c.intervalMs), c.copies);
  }
  struct Clamp {
    int64_t in, out;
  } clamps[] = {{0, 1}, {-7, 1}, {1, 1}, {3, 3}, {4, 4}, {9, 4}};
  for (const auto& c : clamps) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(ArdvexRedundancyPolicy::clampedCopies(c.in), c.out);
  }
}

}  // namespace
}  // namespace ardvex
