/*
 * Replays short arrival traces through the receive buffer simulator and checks which sequences it
 * plays, skips, drops or waits for. Each trace goes through run(), which fills in defaults so that
 * a test names just the settings it depends on. As the expected lists show, the buffer is judged
 * at each arrival and once more at drainUntil when that is set, which lets a test place the last
 * decision just before or exactly at a time limit. The tests go from the derived limits through
 * prebuffer, gap and coverage waits to sequence wrap, the queue limit and huge jumps.
 */
#include "ArdvexCore/policies/PCMReceiveBufferSimulator.h"

#include <numeric>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace ardvex {
namespace {

using Action = PCMReceivePlayoutAction;
using Arrival = PCMReceiveBufferArrival;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

// With these defaults the depth is 0.02 / 0.005 = 4 blocks and the queue limit 4 + 128 = 132,
// numbers the tests below rely on. Prebuffering is skipped, so a first packet can play on arrival.
struct Settings {
  std::optional<uint32_t> lastPlayed = std::nullopt;
  bool syncEnabled = true;
  bool skipPrebuffer = true;
  std::optional<double> drainUntil = std::nullopt;
  int64_t ringCapacityBlocks = 2000;
  int64_t unsyncedCapacityBlocks = 100;
  double bufferSeconds = 0.02;
  double blockSeconds = 0.005;
};

// The simulator takes its settings by position, several of them neighbours of the same type, so
// this one call keeps their order in a single place.
PCMReceiveBufferSimulationResult run(const std::vector<Arrival>& arrivals, const Settings& s) {
  return PCMReceiveBufferSimulator::simulate(arrivals, s.lastPlayed, s.syncEnabled, s.skipPrebuffer, s.drainUntil,
                                             s.ringCapacityBlocks, s.unsyncedCapacityBlocks, s.bufferSeconds,
                                             s.blockSeconds);
}

std::vector<uint32_t> range(uint32_t first, uint32_t count) {
  std::vector<uint32_t> values(count);
  std::iota(values.begin(), values.end(), first);
  return values;
}

TEST(PCMReceiveBufferSimulatorTest, DerivedLimits) {
  struct Case {
    const char* name;
    double bufferSeconds, blockSeconds;
    int64_t ring, unsynced;
    bool sync;
    // The realtime cache uses the ring capacity when synced and the unsynced capacity otherwise,
    // less one block, and is at least 1. A ring of 6 gives min(min(4, 5, 640) + 2, 5) = 5; an
    // unsynced capacity of 4 gives min(min(4, 3, 640) + 2, 3) = 3.
    int64_t target, queueLimit, realtimeCache;
  } cases[] = {
      // 240-frame blocks: ceil(0.02 / 0.005) = 4; 4 + 128; min(min(4, 1999, 640) + 2, 1999).
      {"240-frame blocks", 0.02, 0.005, 2000, 100, true, 4, 132, 6},
      {"ring of one block", 0.02, 0.005, 1, 100, true, 4, 132, 1},
      {"ring of no blocks", 0.02, 0.005, 0, 100, true, 4, 132, 1},
      {"ring of two blocks", 0.02, 0.005, 2, 100, true, 4, 132, 1},
      {"small ring caps the slack", 0.02, 0.005, 6, 100, true, 4, 132, 5},
      {"target 1000 caps at 640 + 2", 5.0, 0.005, 2000, 100, true, 1000, 1128, 642},
      {"unsynced capacity 0", 0.02, 0.005, 2000, 0, false, 4, 132, 1},
      {"unsynced capacity 4", 0.02, 0.005, 2000, 4, false, 4, 132, 3},
      {"unsynced capacity ignored when synced", 0.02, 0.005, 2000, 0, true, 4, 132, 6},
      {"queue limit caps at 24576", 1000.0, 0.005, 2000, 100, true, 200000, 24576, 642},
      {"partial block rounds up the depth", 0.021, 0.005, 2000, 100, true, 5, 133, 7},
      {"buffer shorter than a block", 0.001, 0.005, 2000, 100, true, 1, 129, 3},
      // Under half a frame rounds to 0 frames, taken as one frame: ceil(4.8).
      {"block under one frame", 0.0001, 0.000001, 2000, 100, true, 5, 133, 7},
      {"zero buffer", 0.0, 0.005, 2000, 100, true, 1, 129, 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // An empty trace shows that the limits follow from the settings alone and that nothing is
    // played, waited for or dropped without arrivals.
    const auto r = run({}, {.syncEnabled = c.sync,
                            .ringCapacityBlocks = c.ring,
                            .unsyncedCapacityBlocks = c.unsynced,
                            .bufferSeconds = c.bufferSeconds,
                            .blockSeconds = c.blockSeconds});
    EXPECT_EQ(r.targetDepthBlocks, c.target);
    EXPECT_EQ(r.queueLimitBlocks, c.queueLimit);
    EXPECT_EQ(r.realtimeCacheLimitBlocks, c.realtimeCache);
    EXPECT_EQ(r.syncEnabled, c.sync);
    EXPECT_THAT(r.playedSequences, IsEmpty());
    EXPECT_THAT(r.missingSequencesAdvanced, IsEmpty());
    EXPECT_THAT(r.droppedSequences, IsEmpty());
    EXPECT_THAT(r.waitActions, IsEmpty());
    EXPECT_EQ(r.maxPacketQueueBlocks, 0);
  }
}

TEST(PCMReceiveBufferSimulatorTest, WaitsForThePrebufferThenPlaysInOrder) {
  // 0.015 s of 5 ms blocks: a depth of 3.
  const auto r = run({{1, 0.000}, {2, 0.005}, {3, 0.010}}, {.skipPrebuffer = false, .bufferSeconds = 0.015});
  EXPECT_EQ(r.targetDepthBlocks, 3);
  // The first two arrivals leave 1 and 2 blocks pending, below 3. The third meets the depth, and
  // all three then play in that same step.
  EXPECT_THAT(r.waitActions, ElementsAre(Action::waitForPrebuffer(1, 3), Action::waitForPrebuffer(2, 3)));
  EXPECT_THAT(r.playedSequences, ElementsAre(1u, 2u, 3u));
  EXPECT_EQ(r.maxPacketQueueBlocks, 3);
}

TEST(PCMReceiveBufferSimulatorTest, WaitsForAMissingSequenceUntilTheGapWaitRunsOut) {
  // lastPlayed 10, only 12 arrives at t = 0; 5 is behind and never plays.
  struct Case {
    const char* name;
    // The gap wait is W = max(2 x block, min(buffer, 0.14)), counted from the arrival of 12. Each
    // pair of rows puts the last look 0.1 ms before W and exactly at W, so the limit is inclusive.
    double bufferSeconds, blockSeconds, drainUntil;
    bool plays;
  } cases[] = {
      // W = max(2 × 0.005, min(0.02, 0.14)) = 0.02 s.
      {"short buffer, before", 0.02, 0.005, 0.0199, false},
      {"short buffer, at", 0.02, 0.005, 0.02, true},
      // W = max(0.01, min(1.0, 0.14)) = 0.14 s.
      {"long buffer, before", 1.0, 0.005, 0.1399, false},
      {"long buffer, at", 1.0, 0.005, 0.14, true},
      // W = max(2 × 0.1, 0.14) = 0.2 s.
      {"long blocks, before", 1.0, 0.1, 0.1999, false},
      {"long blocks, at", 1.0, 0.1, 0.2, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto r = run({{12, 0.0}, {5, 0.001}}, {.lastPlayed = 10,
                                                 .drainUntil = c.drainUntil,
                                                 .bufferSeconds = c.bufferSeconds,
                                                 .blockSeconds = c.blockSeconds});
    const Action wait = Action::waitForMissingSequence(11, 12);
    if (c.plays) {
      // Both arrivals record a wait, that of 5 included, since 12 is still the candidate. The look
      // at drainUntil then skips 11 and plays 12.
      EXPECT_THAT(r.waitActions, ElementsAre(wait, wait));
      EXPECT_THAT(r.missingSequencesAdvanced, ElementsAre(11u));
      EXPECT_THAT(r.playedSequences, ElementsAre(12u));
    } else {
      // The third wait comes from the look at drainUntil, which is still too early.
      EXPECT_THAT(r.waitActions, ElementsAre(wait, wait, wait));
      EXPECT_THAT(r.missingSequencesAdvanced, IsEmpty());
      EXPECT_THAT(r.playedSequences, IsEmpty());
    }
    // The late 5 stays in the queue beside 12 and counts towards the maximum, although it can't
    // play.
    EXPECT_EQ(r.maxPacketQueueBlocks, 2);
  }
}

TEST(PCMReceiveBufferSimulatorTest, CoverageWaitThenPartialPlayOrDrop) {
  // Both packets lack full coverage. The last flag tells whether a packet has at least one needed
  // channel, which decides between a late partial play and a drop once the wait is over.
  const Arrival partial{1, 0.0, false, true};
  const Arrival unrelated{1, 0.0, false, false};
  {
    SCOPED_TRACE("intersecting packet plays once C = 0.02 s old");
    const auto r = run({partial}, {.lastPlayed = 0, .drainUntil = 0.02});
    EXPECT_THAT(r.waitActions, ElementsAre(Action::waitForAssemblyCoverage(1)));
    EXPECT_THAT(r.playedSequences, ElementsAre(1u));
  }
  {
    SCOPED_TRACE("intersecting packet still waits just before");
    const auto r = run({partial}, {.lastPlayed = 0, .drainUntil = 0.0199});
    EXPECT_THAT(r.waitActions,
                ElementsAre(Action::waitForAssemblyCoverage(1), Action::waitForAssemblyCoverage(1)));
    EXPECT_THAT(r.playedSequences, IsEmpty());
  }
  {
    SCOPED_TRACE("packet without a needed channel is dropped and does not advance");
    // At 0.02 s packet 1 is old enough to be dropped, but 1 stays the expected sequence. Packet 2
    // came at 0.001, so its own gap wait has 1 ms left and the run ends with a third wait.
    const auto r = run({unrelated, {2, 0.001}}, {.lastPlayed = 0, .drainUntil = 0.02});
    EXPECT_THAT(r.droppedSequences, ElementsAre(1u));
    // 2 is now a gap past the still-expected 1, only 0.019 s old.
    EXPECT_THAT(r.waitActions, ElementsAre(Action::waitForAssemblyCoverage(1), Action::waitForAssemblyCoverage(1),
                                           Action::waitForMissingSequence(1, 2)));
    EXPECT_THAT(r.playedSequences, IsEmpty());
  }
  {
    SCOPED_TRACE("a later copy of the same sequence replaces its flags");
    // The second copy has the default flags, which mean full coverage, so it plays on arrival
    // without waiting out the 0.02 s. It takes the place of the first, hence a maximum of one
    // block.
    const auto r = run({unrelated, {1, 0.001}}, {.lastPlayed = 0});
    EXPECT_THAT(r.waitActions, ElementsAre(Action::waitForAssemblyCoverage(1)));
    EXPECT_THAT(r.playedSequences, ElementsAre(1u));
    EXPECT_EQ(r.maxPacketQueueBlocks, 1);
  }
}

TEST(PCMReceiveBufferSimulatorTest, DuplicatesWrapAndArrivalOrder) {
  {
    SCOPED_TRACE("a duplicate of a played sequence stays pending");
    // Even after 5 s the second 1 is neither played nor listed as dropped, and being behind 2 it
    // causes no wait.
    const auto r = run({{1, 0.0}, {2, 0.005}, {1, 0.010}}, {.drainUntil = 5.0});
    EXPECT_THAT(r.playedSequences, ElementsAre(1u, 2u));
    EXPECT_THAT(r.waitActions, IsEmpty());
    EXPECT_THAT(r.droppedSequences, IsEmpty());
  }
  {
    SCOPED_TRACE("0 follows 0xFFFFFFFF");
    const auto r = run({{0, 0.0}}, {.lastPlayed = 0xFFFFFFFFu});
    EXPECT_THAT(r.playedSequences, ElementsAre(0u));
    EXPECT_THAT(r.waitActions, IsEmpty());
  }
  {
    SCOPED_TRACE("plays across the wrap from no last sequence");
    const auto r = run({{0xFFFFFFFEu, 0.0}, {0xFFFFFFFFu, 0.005}, {0, 0.010}, {1, 0.015}}, {});
    EXPECT_THAT(r.playedSequences, ElementsAre(0xFFFFFFFEu, 0xFFFFFFFFu, 0u, 1u));
  }
  {
    SCOPED_TRACE("0x7FFFFFFF ahead is not ahead");
    // Half the number range is the border: a distance of 0x7FFFFFFE still counts as ahead, as the
    // sequence jump test shows, while 0x7FFFFFFF does not. Such a packet starts no gap wait, so 10
    // s change nothing.
    const auto r = run({{0x7FFFFFFFu, 0.0}}, {.lastPlayed = 0, .drainUntil = 10.0});
    EXPECT_THAT(r.playedSequences, IsEmpty());
    EXPECT_THAT(r.waitActions, IsEmpty());
  }
  {
    SCOPED_TRACE("arrivals are taken by time");
    const auto r = run({{2, 0.005}, {1, 0.0}}, {});
    EXPECT_THAT(r.playedSequences, ElementsAre(1u, 2u));
  }
  {
    SCOPED_TRACE("equal times keep trace order");
    // 5 is judged before 3 is taken in, so it plays at once and leaves 3 behind. A sort that
    // swapped equal times would play both.
    const auto r = run({{5, 0.0}, {3, 0.0}}, {});
    EXPECT_THAT(r.playedSequences, ElementsAre(5u));
  }
}

TEST(PCMReceiveBufferSimulatorTest, QueueLimitDropsTheOldestPending) {
  // A depth of 1 gives a queue limit of 129. With 1 missing, 2 ... 131 pile
  // up; the 130th pending packet pushes out the first to arrive, 2.
  std::vector<Arrival> arrivals;
  for (uint32_t s = 2; s <= 131; ++s) arrivals.push_back({s, 0.0});
  const auto r = run(arrivals, {.lastPlayed = 0, .drainUntil = 1.0, .bufferSeconds = 0.005});
  ASSERT_EQ(r.queueLimitBlocks, 129);
  EXPECT_THAT(r.droppedSequences, ElementsAre(2u));
  EXPECT_EQ(r.maxPacketQueueBlocks, 129);
  // One wait for each of the 130 arrivals. The look at 1.0 s adds none, because the gap wait is
  // long over by then.
  EXPECT_EQ(r.waitActions.size(), 130u);
  // The limit is applied before the wait is recorded, so the last one already names 3 as the
  // candidate instead of the dropped 2.
  EXPECT_EQ(r.waitActions.back(), Action::waitForMissingSequence(1, 3));
  // The dropped 2 is later skipped like the 1 that never came, and 3 ... 131 play, 129 blocks.
  EXPECT_THAT(r.missingSequencesAdvanced, ElementsAre(1u, 2u));
  EXPECT_EQ(r.playedSequences, range(3, 129));
}

// Regression: a jump of two billion sequences (a sender restart in a recorded
// trace) made the simulator list every skipped sequence, gigabytes of them.
TEST(PCMReceiveBufferSimulatorTest, SequenceJumpRecordsAtMostQueueLimitSkippedSequences) {
  const uint32_t far = 0x7FFFFFF0u;
  const auto r = run({{1, 0.0}, {2, 0.005}, {far, 0.010}, {far + 1, 0.015}}, {.drainUntil = 1.0});
  ASSERT_EQ(r.queueLimitBlocks, 132);
  EXPECT_THAT(r.playedSequences, ElementsAre(1u, 2u, far, far + 1));
  // Just the first 132 skipped sequences, 3 ... 134, are listed, as many as the queue limit.
  // Playback still goes straight on to far.
  EXPECT_EQ(r.missingSequencesAdvanced, range(3, 132));
  EXPECT_THAT(r.waitActions, ElementsAre(Action::waitForMissingSequence(3, far), Action::waitForMissingSequence(3, far)));

  // The farthest jump still counted as ahead, from across the wrap.
  const uint32_t last = 0xFFFFFF00u;
  // 0xFFFFFF00 + 0x7FFFFFFE wraps to 0x7FFFFEFE in 32 bits, so the distance has to be taken modulo
  // 2^32 for this packet to count as ahead.
  const auto wrapped = run({{last + 0x7FFFFFFEu, 0.0}}, {.lastPlayed = last, .drainUntil = 1.0});
  EXPECT_THAT(wrapped.playedSequences, ElementsAre(last + 0x7FFFFFFEu));
  EXPECT_EQ(wrapped.missingSequencesAdvanced.size(), 132u);
  EXPECT_EQ(wrapped.missingSequencesAdvanced.front(), last + 1);
  EXPECT_EQ(wrapped.missingSequencesAdvanced.back(), last + 132);
}

}  // namespace
}  // namespace ardvex
