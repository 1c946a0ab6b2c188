#include "ArdvexCore/policies/ArdvexTXBudgetPolicy.h"

#include <limits>

#include <gtest/gtest.h>

namespace ardvex {
namespace {

namespace TX = ArdvexTXBudgetPolicy;

TEST(ArdvexTXBudgetPolicyTest, OpusDatagramsPerFrame) {
  struct Case {
    int64_t channels, bitrate, frames, rate, datagrams;
  } cases[] = {
      {128, 128000, 480, 48000, 22},   // 162 bytes a channel, 6 channels a datagram
      {3, 0, 480, 48000, 3},           // no bit rate: one per channel
      {0, 0, 480, 48000, 1},
      {5, 128000, 0, 48000, 5},
      {5, 128000, 480, 0, 5},
      {1, 128000, 480, 48000, 1},
      {200, 6000, 120, 48000, 2},      // 1.875 B raised to 8, + 2 = 10 B: 110 a datagram
      {85, 84, 1, 1, 2},               // 10.5 B rounds to 11, + 2 = 13 B: 84 a datagram
      {1, 10000000, 2880, 48000, 1},   // a channel larger than the budget still takes one
      {3, 10000000, 2880, 48000, 3},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.channels << " ch " << c.bitrate << " bit/s " << c.frames << " @ " << c.rate);
    EXPECT_EQ(TX::opusDatagramsPerFrame(c.channels, c.bitrate, c.frames, c.rate), c.datagrams);
  }
}

TEST(ArdvexTXBudgetPolicyTest, DatagramsPerSecond) {
  constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
  struct Case {
    Codec codec;
    int64_t channels, bitrate, rate;
    double latencyMs;
    int64_t perSecond;
  } cases[] = {
      {Codec::pcm, 2, 0, 48000, 10, 400},        // 128 frames a packet: 4 per block
      {Codec::pcm16, 8, 0, 48000, 10, 800},      // 68 frames a packet: 8 per block
      {Codec::pcm24, 8, 0, 48000, 10, 1100},     // 45 frames a packet: 11 per block
      {Codec::pcm, 8, 0, 48000, 10, 1500},       // 34 frames a packet: 15 per block
      {Codec::voice, 8, 0, 48000, 10, 1500},     // carried as 32-bit floats
      {Codec::opus, 128, 128000, 48000, 10, 2200},
      {Codec::opus, 2, 128000, 48000, 2.5, 800}, // doubled at 2.5 ms
      {Codec::opus, 2, 128000, 48000, 2.51, 800},
      {Codec::opus, 4, 0, 48000, 20, 200},       // no bit rate: one per channel
      {Codec::pcm, 1, 0, 44100, 2.5, 401},       // 110 frames: 400.9 blocks a second
      {Codec::pcm, 0, 0, 48000, 10, 0},
      {Codec::pcm, 2, 0, 0, 10, 0},
      {Codec::pcm, 2, 0, 48000, 0, 0},
      {Codec::pcm, 2, 0, 48000, -1, 0},
      {Codec::opus, 2, 128000, 48000, kNaN, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << rawValue(c.codec) << " " << c.channels << " ch " << c.rate << " Hz "
                                    << c.latencyMs << " ms");
    EXPECT_EQ(TX::datagramsPerSecond(c.codec, c.channels, c.bitrate, c.rate, c.latencyMs), c.perSecond);
  }
}

}  // namespace
}  // namespace ardvex
