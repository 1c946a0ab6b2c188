// What a receive source holds in memory. Its capacities follow the sizing
// rules (with automatic latency: the target plus five seconds of blocks);
// its memory follows what it buffers: blocks of the stream's own packet
// frames, pages of playout and channel rings between reader and writer, and
// the source it replaced freed once the render has moved on.

#include <gtest/gtest.h>

#include <memory>

#include "ArdvexCore/engine/tests/TwoEngineRoad.h"
#include "testsupport/ResidentMemory.h"

namespace ardvex::engine {
namespace {

using testsupport::residentBytes;

constexpr int64_t kMiB = 1 << 20;
constexpr uint32_t kStream = 4242;
constexpr int64_t kPeriodsPerSecond = 375;  // 128-frame periods at 48 kHz

TwoEngineRoad::Options road32() {
  return {.packetFrames = 480,
          .periodFrames = 128,
          .sync = true,
          .recordFrames = 48000,
          .receiveBufferMs = 20,
          .channels = 32};
}

// 32 channels at 10 ms with automatic latency: the source grows to the
// capacities the rules give for its 2-block target plus five seconds of
// headroom (502 blocks: a ring of 530 blocks and 253920 playout frames,
// which as blocks of 2880 frames with flag bytes and a playout resident
// slot by slot came to 276 MB, 1.1 GB at 128 channels), while the stream
// on a clean road buffers 20 ms.
TEST(EngineMemoryTest, AutomaticLatencyGrowsCapacityNotMemory) {
  InProcessEngineRoad road(road32());
  road.run(kPeriodsPerSecond / 2);
  const int64_t before = residentBytes();
  // A control caller builds the grown source at once, outside the lock.
  road.receiver->updateReceiveBuffers({{kStream, 20.0}}, {{kStream, true}}, {});
  auto source = road.receiverPeer.source(kStream);
  ASSERT_NE(source, nullptr);
  EXPECT_EQ(source->ringBlockCount, 530);
  EXPECT_EQ(source->playoutFrameCapacity, 253920);
  // Its storage is reserved, not resident: the history arrays and little else.
  EXPECT_LT(residentBytes() - before, 32 * kMiB) << (residentBytes() - before) / kMiB << " MiB";

  road.run(3 * kPeriodsPerSecond / 2);
  ASSERT_EQ(road.receiverPeer.source(kStream), source);
  // What one released block holds: 480 frames, in the one slot the drain
  // fills.
  EXPECT_EQ(source->ringBlockFrames, 480);
  EXPECT_LE(source->ring.residentBytes(), static_cast<size_t>(native::RTFloatAudioBlock::storageBytes(32, 480)) +
                                              2 * native::ZeroPageStorage::pageBytes());
  // The playout holds the target and a page either side; the channel rings
  // of a synchronised source nothing (they held as much again as the
  // playout, for a switch to unsynchronised playout that now takes the
  // playout's unplayed audio instead).
  const int64_t targetFrames = source->realtimePlaybackTargetBlocks.get() * 480;
  EXPECT_LE(source->playout.pagesHighWater(), targetFrames / ContinuousPlayoutBuffer::kPageFrames + 3);
  for (const auto& channel : source->receiveChannels) {
    ASSERT_EQ(channel->ringPagesHighWater(), 0) << "channel " << channel->channel;
  }
}

// A source replaced by a larger one is freed once the render has taken up
// the snapshot with the new one, at the next diagnostics tick: a retained
// snapshot kept the old source (and all it had made resident) until the
// next route change.
TEST(EngineMemoryTest, AGrownSourceFreesTheOneItReplaced) {
  TwoEngineRoad::Options options = road32();
  options.channels = 16;
  InProcessEngineRoad road(options);
  road.run(kPeriodsPerSecond / 2);
  std::weak_ptr<ReceiveSourceRuntime> first = road.receiverPeer.source(kStream);
  ASSERT_FALSE(first.expired());
  road.receiver->updateReceiveBuffers({{kStream, 20.0}}, {{kStream, true}}, {});
  // Growth at the next 10 ms tick, the render on the new snapshot, then
  // the 1 s tick.
  road.run(2 * kPeriodsPerSecond);
  ASSERT_NE(road.receiverPeer.source(kStream).get(), first.lock().get()) << "the source did not grow";
  EXPECT_TRUE(first.expired());
}

}  // namespace
}  // namespace ardvex::engine
