#include "ArdvexCore/engine/OutboundWake.h"

#include <gtest/gtest.h>

#include <algorithm>

namespace ardvex::engine {
namespace {

// 128-frame blocks at 48 kHz, 2.5 ms packets: a packet is released a
// packet time after the pump that made it.
constexpr double kWakeBlock = 128.0 / 48000.0;
constexpr double kWakePacket = 0.0025;
constexpr double kWakeBackstop = 0.0025;
constexpr double kWakeCapture = 10.0;  // the last pump that found captured blocks

TEST(OutboundWakeTest, WaitsForWorkAndNoLonger) {
  struct Case {
    const char* name;
    double now;
    double block;
    double release;
    double wait;
  };
  const Case cases[] = {
      // While blocks come, the capture signal wakes the worker; the timed
      // wait only covers a signal that never comes.
      {"capturing, nothing held", kWakeCapture, kWakeBlock, 0, 1.5 * kWakeBlock},
      {"capture stopped: the backstop", kWakeCapture + 3 * kWakeBlock, kWakeBlock, 0, kWakeBackstop},
      {"nothing captured yet: the backstop", kWakeCapture, 0, 0, kWakeBackstop},
      // A release 0.17 ms before the next block goes with that block's
      // pump; the timed wait only covers a signal later than a quarter
      // block after the release.
      {"release just before the next block", kWakeCapture, kWakeBlock, kWakeCapture + kWakePacket,
       kWakePacket + kWakeBlock / 4},
      {"a block's second packet, 0.33 ms before the next block", kWakeCapture, kWakeBlock,
       kWakeCapture + 2 * kWakePacket - kWakeBlock, 2 * kWakePacket - kWakeBlock + kWakeBlock / 4},
      // Released at its time: due well before the next block, after it
      // (that pump plans again), or with no capture to wait for.
      {"release half a block ahead", kWakeCapture, kWakeBlock, kWakeCapture + kWakeBlock / 2,
       kWakeBlock / 2},
      {"release just after the next block", kWakeCapture, kWakeBlock, kWakeCapture + kWakeBlock + 0.0001,
       kWakeBlock + 0.0001},
      {"release before the next block, capture stopped", kWakeCapture + 3 * kWakeBlock, kWakeBlock,
       kWakeCapture + 3 * kWakeBlock + 0.001, 0.001},
      {"release already due", kWakeCapture, kWakeBlock, kWakeCapture - 0.001, 0},
      {"release beyond the backstop", kWakeCapture + 3 * kWakeBlock, kWakeBlock, kWakeCapture + 1,
       kWakeBackstop},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const OutboundWake wake{.now = c.now,
                            .backstopSeconds = kWakeBackstop,
                            .captureBlockSeconds = c.block,
                            .lastCaptureSeconds = kWakeCapture,
                            .earliestReleaseSeconds = c.release};
    EXPECT_NEAR(wake.waitSeconds(), c.wait, 1e-9);
  }
}

// However the release falls against the next block, it leaves at most a
// quarter block after its time, and the worker never wakes for it early.
TEST(OutboundWakeTest, ReleaseNeverWaitsMoreThanAQuarterBlock) {
  for (double offset = 0; offset < 1.5 * kWakeBlock; offset += kWakeBlock / 97) {
    SCOPED_TRACE(offset);
    const OutboundWake wake{.now = kWakeCapture,
                            .backstopSeconds = kWakeBackstop,
                            .captureBlockSeconds = kWakeBlock,
                            .lastCaptureSeconds = kWakeCapture,
                            .earliestReleaseSeconds = kWakeCapture + offset};
    const double wakeAt = kWakeCapture + wake.waitSeconds();
    // A release due before the next block is sent by that block's pump
    // if the worker sleeps past it.
    const double nextBlock = kWakeCapture + kWakeBlock;
    const double sentAt = offset < kWakeBlock ? std::min(wakeAt, nextBlock) : wakeAt;
    EXPECT_GE(wakeAt, kWakeCapture + offset - 1e-12);
    EXPECT_LE(sentAt - (kWakeCapture + offset), kWakeBlock / 4 + 1e-12);
  }
}

}  // namespace
}  // namespace ardvex::engine
