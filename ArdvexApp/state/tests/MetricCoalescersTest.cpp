/*
 * Tests the coalescers that hold packet metrics, level messages and local meter values until a
 * drain takes them, together with the published filter that decides which streams are accepted.
 * The fixture publishes a set of stream ids, which also settles the streams that have slots in the
 * packet and level coalescers; a test then records values and compares what a drain returns.
 * Draining empties the pending values, but the packet coalescer still remembers the sequence
 * numbers it has seen. Later tests check that recording allocates nothing, does not wait for a
 * held lock, and works while another thread drains and republishes.
 */
#include "ArdvexApp/state/MetricCoalescers.h"

#include <atomic>
#include <thread>

#include <gtest/gtest.h>

#include "ArdvexApp/state/AudioFilterPublication.h"
#include "testsupport/AllocationCounter.h"

namespace ardvex::app {
namespace {

// Only stream and sequence vary, so a comparison of two such packets turns on those two fields
// alone.
PacketMetric packet(uint32_t stream, uint32_t sequence) {
  return PacketMetric{stream, sequence, 48000, false, 128, 0, 2};
}

std::vector<PacketMetric> drained(PacketMetricCoalescer& c) {
  auto span = c.drain();
  return {span.begin(), span.end()};
}

std::unique_ptr<const AudioFilterSnapshot> accepting(std::vector<uint32_t> ids) {
  return std::make_unique<const AudioFilterSnapshot>(std::move(ids));
}

class MetricCoalescersTest : public ::testing::Test {
 protected:
  // One call hands the new ids to the publisher and to both coalescers keyed by stream, so filter
  // and slots change together. local_ takes no stream id and is left out.
  void accept(std::vector<uint32_t> ids) { publishAudioFilter(accepting(std::move(ids)), publisher_, packets_, levels_); }
  AudioFilterPublisher publisher_;
  PacketMetricCoalescer packets_;
  LevelMessageCoalescer levels_;
  LocalMeterCoalescer local_;
};

TEST_F(MetricCoalescersTest, RepeatedSequenceNeverReplacesTheKeptPacket) {
  accept({7});
  // 3 takes the place of 1 and 2 as it arrives; the late 2 is already remembered and is ignored,
  // which leaves 3 pending.
  for (uint32_t s : {1u, 2u, 3u, 2u}) packets_.record(packet(7, s));
  EXPECT_EQ(drained(packets_), std::vector{packet(7, 3)});
  EXPECT_TRUE(drained(packets_).empty());
  packets_.record(packet(7, 3));  // remembered across the drain
  EXPECT_TRUE(drained(packets_).empty());
  packets_.record(packet(7, 4));
  EXPECT_EQ(drained(packets_), std::vector{packet(7, 4)});
}

TEST_F(MetricCoalescersTest, SequenceMemoryStartsOverAfter512) {
  SequenceNumberSet set;
  // The largest value is 511 * 7919 = 4046609, so nothing wraps around and all 512 numbers are
  // distinct.
  for (uint32_t s = 0; s < 512; ++s) ASSERT_TRUE(set.insert(s * 7919u));
  EXPECT_EQ(set.size(), 512u);
  EXPECT_FALSE(set.insert(0));
  EXPECT_TRUE(set.insert(0xFFFFFFFFu));  // the 513th
  // The full set is emptied before the new number goes in, so that number is the sole member left.
  EXPECT_EQ(set.size(), 1u);
  EXPECT_TRUE(set.insert(7919u));  // an older number is new again
}

TEST_F(MetricCoalescersTest, RefreshForgetsStreamsNoLongerAccepted) {
  accept({7, 8});
  packets_.record(packet(7, 1));
  packets_.record(packet(8, 1));
  accept({8});
  // Pending entry and memory of stream 7 are gone; stream 8's stay.
  EXPECT_EQ(drained(packets_), std::vector{packet(8, 1)});
  // Stream 7 has no slot now: recording does not open one, it drops the packet and counts it.
  packets_.record(packet(7, 2));
  EXPECT_EQ(packets_.droppedWithoutSlot(), 1u);
  accept({7, 8});
  packets_.record(packet(7, 1));  // new again
  packets_.record(packet(8, 1));  // still remembered
  EXPECT_EQ(drained(packets_), std::vector{packet(7, 1)});
}

TEST_F(MetricCoalescersTest, LevelsMergeToPeaksWithTheNewestHeader) {
  accept({5});
  const float first[] = {0.2f, 0.5f};
  const float second[] = {0.4f};
  levels_.record(wire::NativeLevelMessage(5, 1, 48000, first));
  levels_.record(wire::NativeLevelMessage(5, 2, 96000, second));
  levels_.record(wire::NativeLevelMessage(6, 3, 48000, second));  // not accepted: no slot
  auto out = levels_.drain();
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].sequenceNumber, 2u);
  EXPECT_EQ(out[0].sampleRate, 96000);
  // Peaks are kept per channel: 0.4 beats 0.2 on channel 0, while the second message has no
  // channel 1 and leaves 0.5 there. Channel 2 was in neither message and reads as zero.
  EXPECT_EQ(out[0].levels[0], 0.4f);
  EXPECT_EQ(out[0].levels[1], 0.5f);
  EXPECT_EQ(out[0].levels[2], 0.0f);
}

TEST_F(MetricCoalescersTest, LocalLevels) {
  EXPECT_FALSE(local_.drain());
  const float a[] = {0.1f};
  const float b[] = {0.3f, 0.2f};
  local_.record(a);
  local_.record(b);
  auto out = local_.drain();
  ASSERT_TRUE(out);
  // The result is as long as the longer record: 0.3 beats 0.1 on the first channel, and 0.2 stands
  // alone on the second.
  EXPECT_EQ(std::vector<float>(out->begin(), out->end()), (std::vector{0.3f, 0.2f}));
  EXPECT_FALSE(local_.drain());
  local_.record(a);
  local_.clear();
  EXPECT_FALSE(local_.drain());
  local_.record(b);
  // An empty record neither shortens nor clears the two pending channels.
  local_.record({});
  out = local_.drain();
  ASSERT_TRUE(out);
  EXPECT_EQ(out->size(), 2u);
}

TEST_F(MetricCoalescersTest, BeforeAnyPublishNothingIsAccepted) {
  auto reader = publisher_.current();
  EXPECT_FALSE(reader->accepts(0));
  EXPECT_FALSE(reader->accepts(7));
}

TEST_F(MetricCoalescersTest, RecordPathsAllocateNothing) {
  std::vector<uint32_t> ids(64);
  for (uint32_t i = 0; i < 64; ++i) ids[i] = 100 + i;
  accept(ids);
  wire::NativeLevelMessage level(100, 1, 48000, std::vector<float>(128, 0.5f));
  std::array<float, 128> meters{};
  // Counting starts only here, because the filter, the slots and the buffers above may allocate
  // while they are set up.
  ardvex::test::AllocationCounter counter;
  for (uint32_t s = 0; s < 2000; ++s) {
    auto reader = publisher_.current();
    uint32_t stream = 100 + s % 64;
    if (reader->accepts(stream)) packets_.record(packet(stream, s));
    // The message is reused with a new id, since building one per pass would allocate its levels
    // and spoil the count.
    level.streamID = stream;
    levels_.record(level);
    local_.record(meters);
  }
  EXPECT_EQ(counter.count(), 0u);
}

TEST_F(MetricCoalescersTest, RecordAgainstAHeldLockReturnsAtOnceAndCounts) {
  // The subclass reaches the lock the drain holds, so the test holds it
  // without a second thread or any timing.
  struct Exposed : PacketMetricCoalescer {
    native::RealtimeMutex& mutex() { return mutex_; }
  } exposed;
  exposed.setStreams(std::vector<uint32_t>{1});
  exposed.mutex().lock();
  // A record that waited for the lock would hang here, because the unlock comes from this same
  // thread.
  exposed.record(packet(1, 1));
  exposed.mutex().unlock();
  EXPECT_EQ(exposed.skippedWhileLocked(), 1u);
  EXPECT_TRUE(exposed.drain().empty());
  exposed.record(packet(1, 1));  // not remembered: it was skipped
  EXPECT_EQ(exposed.drain().size(), 1u);
}

// A stand-in for the receive thread records 64 streams through the filter
// while the GUI thread drains and republishes; run under TSan and ASan.
TEST_F(MetricCoalescersTest, ConcurrentRecordDrainAndRepublish) {
  std::vector<uint32_t> all(64);
  for (uint32_t i = 0; i < 64; ++i) all[i] = i + 1;
  accept(all);
  std::atomic<bool> stop{false};
  std::atomic<uint64_t> recorded{0};
  std::thread receiver([&] {
    std::array<float, 128> meters{};
    wire::NativeLevelMessage level;
    for (uint32_t s = 0; !stop.load(std::memory_order_relaxed); ++s) {
      uint32_t stream = s % 64 + 1;
      // Taken anew on each pass, so that the loop notices a republished filter.
      auto reader = publisher_.current();
      if (!reader->accepts(stream)) continue;
      // The ids can be republished between the check above and this call; a stream that lost its
      // slot meanwhile is simply dropped.
      packets_.record(packet(stream, s));
      level.streamID = stream;
      level.sequenceNumber = s;
      levels_.record(level);
      meters[s % 128] = float(s % 7) / 7;
      local_.record(meters);
      recorded.fetch_add(1, std::memory_order_relaxed);
    }
  });
  for (int round = 0; round < 400; ++round) {
    for (const auto& m : packets_.drain()) ASSERT_TRUE(m.streamID >= 1 && m.streamID <= 64);
    for (const auto& l : levels_.drain()) ASSERT_TRUE(l.streamID >= 1 && l.streamID <= 64);
    local_.drain();
    // Alternate between all streams and the odd half.
    std::vector<uint32_t> ids;
    for (uint32_t id : all) {
      if (round % 2 == 0 || id % 2 == 1) ids.push_back(id);
    }
    accept(ids);
    // Until the receiver has run at least once per round, keep the rounds
    // meaningful without sleeping: yield.
    while (recorded.load(std::memory_order_relaxed) < uint64_t(round)) std::this_thread::yield();
  }
  stop = true;
  receiver.join();
  // Comes after the join: with no reader left in use, each retired filter can be released and the
  // count must reach zero.
  publisher_.releaseRetired();
  EXPECT_EQ(publisher_.retiredCount(), 0u);
}

}  // namespace
}  // namespace ardvex::app
