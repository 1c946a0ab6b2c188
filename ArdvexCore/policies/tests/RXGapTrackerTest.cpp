#include "ArdvexCore/policies/RXGapTracker.h"

#include <array>
#include <atomic>
#include <limits>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace ardvex {
namespace {

constexpr uint32_t kStream = 0xA1B2C3D4;
constexpr double kNoBudget = std::numeric_limits<double>::infinity();

// observe() with the newly missing sequences collected.
std::vector<uint32_t> observe(RXGapTracker& t, uint32_t seq, double now = 1.0, uint16_t offset = 0,
                              uint32_t stream = kStream) {
  std::array<uint32_t, RXGapTracker::kMaxNewlyMissing> out;
  const size_t n = t.observe(stream, offset, seq, now, out);
  EXPECT_LE(n, out.size());
  return {out.begin(), out.begin() + static_cast<std::ptrdiff_t>(n)};
}

std::vector<uint32_t> range(uint32_t first, uint32_t count) {
  std::vector<uint32_t> v;
  for (uint32_t i = 0; i < count; ++i) v.push_back(first + i);
  return v;
}

// Everything due with no reorder allowance, no deadline and a 1 s retry interval.
std::vector<uint32_t> due(const RXGapTracker& t, double now, int64_t maxAttempts = 8, uint32_t reorderWindow = 0) {
  return t.dueSequences(kStream, 0, maxAttempts, reorderWindow, now, 1.0, kNoBudget, 0.05, 0.01);
}

TEST(RXGapTrackerTest, RevealsGapsAndFillsThem) {
  RXGapTracker t;
  EXPECT_TRUE(observe(t, 10).empty());  // first packet starts the shard
  EXPECT_EQ(t.lastDeliveredSequence(kStream, 0), 10u);
  EXPECT_TRUE(observe(t, 11).empty());
  EXPECT_EQ(observe(t, 14, 2.5), (std::vector<uint32_t>{12, 13}));
  EXPECT_EQ(t.missingCount(), 2u);
  EXPECT_EQ(t.missing(kStream, 0, 12), (RXGapTracker::Missing{2.5, 0, 0}));

  EXPECT_TRUE(observe(t, 12).empty());  // late: fills its gap
  EXPECT_EQ(t.lastDeliveredSequence(kStream, 0), 14u);
  EXPECT_EQ(t.missingSequences(kStream, 0), (std::vector<uint32_t>{13}));
  EXPECT_TRUE(observe(t, 14).empty());  // duplicate: nothing changes
  EXPECT_TRUE(observe(t, 12).empty());
  EXPECT_EQ(t.missingSequences(kStream, 0), (std::vector<uint32_t>{13}));

  // A gap seen without a time has no detection time.
  t.observe(kStream, 0, 16, std::nullopt);
  EXPECT_EQ(t.missing(kStream, 0, 15), (RXGapTracker::Missing{std::nullopt, 0, 0}));
  // Without an output span only the count is returned.
  EXPECT_EQ(t.observe(kStream, 0, 20, 3.0), 3u);
  EXPECT_EQ(t.missingSequences(kStream, 0), (std::vector<uint32_t>{13, 15, 17, 18, 19}));
}

TEST(RXGapTrackerTest, StepSizesAroundTheWindowAndTheHalfRange) {
  struct Case {
    const char* name;
    uint32_t from, to;
    std::vector<uint32_t> revealed;
    uint32_t lastAfter;
    size_t missingAfter;  // with from - 3 and from - 2 missing before the step
  } cases[] = {
      {"one", 100, 101, {}, 101, 2},
      {"window", 100, 356, range(101, 255), 356, 255},  // 97 and 98 fall out
      {"jump clears", 100, 357, {}, 357, 0},
      {"largest jump", 100, 100 + 0x7FFFFFFFu, {}, 100 + 0x7FFFFFFFu, 0},
      {"half range is behind", 100, 100 + 0x80000000u, {}, 100, 2},
      {"behind", 100, 99, {}, 100, 2},
      {"late gap filled", 100, 97, {}, 100, 1},
      {"wrap", 0xFFFFFFFE, 1, {0xFFFFFFFF, 0}, 1, 4},
      {"window over the wrap", 0xFFFFFFF0, 0xF0, range(0xFFFFFFF1, 255), 0xF0, 255},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RXGapTracker t;
    observe(t, c.from - 4);
    observe(t, c.from - 1);
    observe(t, c.from);
    ASSERT_EQ(t.missingCount(), 2u);
    EXPECT_EQ(observe(t, c.to), c.revealed);
    EXPECT_EQ(t.lastDeliveredSequence(kStream, 0), c.lastAfter);
    EXPECT_EQ(t.missingCount(), c.missingAfter);
  }
}

TEST(RXGapTrackerTest, AcrossTheWrapInOrderAndWithLosses) {
  RXGapTracker t;
  for (uint32_t s : {0xFFFFFFFEu, 0xFFFFFFFFu, 0u, 1u}) EXPECT_TRUE(observe(t, s).empty());
  EXPECT_EQ(t.missingCount(), 0u);
  EXPECT_EQ(observe(t, 3), (std::vector<uint32_t>{2}));

  RXGapTracker w;
  observe(w, 0xFFFFFFFD);
  EXPECT_EQ(observe(w, 2), (std::vector<uint32_t>{0xFFFFFFFE, 0xFFFFFFFF, 0, 1}));
  EXPECT_TRUE(observe(w, 0xFFFFFFFF).empty());  // late, from before the wrap
  EXPECT_EQ(w.missingSequences(kStream, 0), (std::vector<uint32_t>{0xFFFFFFFE, 0, 1}));
  // Due lists are in plain numeric order, not wrap order.
  EXPECT_EQ(due(w, 1.0), (std::vector<uint32_t>{0, 1, 0xFFFFFFFE}));
}

TEST(RXGapTrackerTest, PrunesGapsMoreThanTheWindowBehind) {
  // Start just below the wrap so that the window straddles it.
  for (uint32_t base : {1000u, 0xFFFFFF80u}) {
    SCOPED_TRACE(base);
    RXGapTracker t;
    observe(t, base);
    observe(t, base + 2);  // base + 1 missing
    observe(t, base + 4);  // base + 3 missing
    // Advance in order until base + 1 is exactly 256 behind: both stay.
    for (uint32_t s = base + 5; s != base + 258; ++s) observe(t, s);
    EXPECT_EQ(t.missingSequences(kStream, 0), (std::vector<uint32_t>{base + 1, base + 3}));
    observe(t, base + 258);  // base + 1 is now 257 behind
    EXPECT_EQ(t.missingSequences(kStream, 0), (std::vector<uint32_t>{base + 3}));
    // A gap 256 behind shares the new packet's slot and stays.
    EXPECT_EQ(t.missing(kStream, 0, base + 3).has_value(), true);
    observe(t, base + 259);
    EXPECT_TRUE(t.missing(kStream, 0, base + 3).has_value());
    observe(t, base + 262);  // reveals 260, 261; base + 3 falls out
    EXPECT_EQ(t.missingSequences(kStream, 0), (std::vector<uint32_t>{base + 260, base + 261}));
    EXPECT_EQ(t.missingCount(), 2u);
  }
}

TEST(RXGapTrackerTest, DueSelection) {
  RXGapTracker t;
  observe(t, 10, 0.0);
  observe(t, 20, 0.0);  // 11 ... 19 missing, detected at 0
  // Reorder allowance 3: 18 and 19 (1 and 2 behind 20) may still arrive.
  EXPECT_EQ(due(t, 0.0, 8, 3), range(11, 7));
  EXPECT_EQ(due(t, 0.0, 8, 0), range(11, 9));

  // Retry spacing and the attempt limit.
  const std::vector<uint32_t> some{11, 12};
  for (int attempt = 1; attempt <= 8; ++attempt) {
    const double now = attempt * 1.0;
    EXPECT_EQ(due(t, now)[0], 11u);
    t.markRequested(kStream, 0, some, now);
    EXPECT_EQ(t.missing(kStream, 0, 11)->attempts, attempt);
    EXPECT_EQ(t.missing(kStream, 0, 11)->lastRequested, now);
    EXPECT_EQ(due(t, now + 0.999)[0], 13u);  // too soon for 11 and 12
  }
  EXPECT_EQ(due(t, 100.0)[0], 13u);  // eight requests made: 11 and 12 never due again
  EXPECT_TRUE(t.missing(kStream, 0, 11).has_value());  // but still missing
  EXPECT_EQ(due(t, 100.0, 9)[0], 11u);

  // Deadline: budget 0.2 s, rtt 0.05 s, margin 0.01 s; due while
  // 0.2 - (now - 0) > 0.06, i.e. before now = 0.14.
  auto withBudget = [&t](double now) { return t.dueSequences(kStream, 0, 99, 0, now, 1.0, 0.2, 0.05, 0.01); };
  EXPECT_EQ(withBudget(0.13).size(), 7u);  // 13 ... 19
  EXPECT_TRUE(withBudget(0.15).empty());
  // A gap without detection time is never past its deadline.
  t.observe(kStream, 0, 22, std::nullopt);
  EXPECT_EQ(withBudget(5.0), (std::vector<uint32_t>{21}));
  // A not-a-number budget disables the deadline: 13 ... 19 and 21 (11 and 12
  // were last requested at 8 s, after "now").
  EXPECT_EQ(t.dueSequences(kStream, 0, 99, 0, 5.0, 1.0, std::numeric_limits<double>::quiet_NaN(), 0.05, 0.01).size(),
            8u);

  EXPECT_TRUE(t.dueSequences(kStream, 1, 8, 3, 0, 1, kNoBudget, 0, 0).empty());  // unknown shard
}

TEST(RXGapTrackerTest, MarkRequestedSkipsWhatIsNoLongerMissing) {
  RXGapTracker t;
  observe(t, 1);
  observe(t, 5);  // 2, 3, 4 missing
  observe(t, 3);  // 3 arrives between selection and marking
  const std::vector<uint32_t> asked{2, 3, 4, 99};
  t.markRequested(kStream, 0, asked, 7.0);
  t.markRequested(kStream, 9, asked, 7.0);  // unknown shard: ignored
  t.markRequested(kStream, 0, {}, 8.0);
  EXPECT_EQ(t.missing(kStream, 0, 2), (RXGapTracker::Missing{1.0, 7.0, 1}));
  EXPECT_EQ(t.missing(kStream, 0, 4), (RXGapTracker::Missing{1.0, 7.0, 1}));
  EXPECT_FALSE(t.missing(kStream, 0, 3));
  EXPECT_FALSE(t.missing(kStream, 0, 99));
  EXPECT_EQ(t.missingCount(), 2u);
}

TEST(RXGapTrackerTest, ShardsAreIndependentAndRemovable) {
  RXGapTracker t(8);  // a small table, so that probe runs collide
  for (uint16_t offset : {64, 0, 32}) {
    observe(t, 100, 1.0, offset);
    observe(t, 103, 1.0, offset);
  }
  observe(t, 5, 1.0, 0, kStream + 1);
  EXPECT_EQ(t.channelOffsets(kStream), (std::vector<uint16_t>{0, 32, 64}));
  EXPECT_EQ(t.channelOffsets(kStream + 1), (std::vector<uint16_t>{0}));
  EXPECT_TRUE(t.channelOffsets(7).empty());
  EXPECT_EQ(t.missingCount(), 6u);

  t.removeShard(kStream, 32);
  t.removeShard(kStream, 33);  // absent: nothing happens
  EXPECT_EQ(t.channelOffsets(kStream), (std::vector<uint16_t>{0, 64}));
  EXPECT_EQ(t.missingCount(), 4u);
  EXPECT_EQ(t.missingSequences(kStream, 64), (std::vector<uint32_t>{101, 102}));
  EXPECT_EQ(t.lastDeliveredSequence(kStream, 0), 103u);
  // A removed shard starts over with its next packet.
  EXPECT_TRUE(observe(t, 200, 1.0, 32).empty());
  EXPECT_TRUE(t.missingSequences(kStream, 32).empty());

  t.reset();
  EXPECT_EQ(t.missingCount(), 0u);
  EXPECT_TRUE(t.channelOffsets(kStream).empty());
  EXPECT_FALSE(t.lastDeliveredSequence(kStream, 0));
}

TEST(RXGapTrackerTest, FullShardPoolCountsUntrackedPacketsAndRecovers) {
  RXGapTracker t(8);
  for (uint16_t offset = 0; offset < 8; ++offset) observe(t, 1, 1.0, offset);
  EXPECT_TRUE(observe(t, 1, 1.0, 8).empty());
  EXPECT_TRUE(observe(t, 5, 1.0, 8).empty());
  EXPECT_EQ(t.untrackedPacketCount(), 2u);
  EXPECT_FALSE(t.lastDeliveredSequence(kStream, 8));

  // Remove in an order that exercises the table's deletion, then reuse.
  for (uint16_t offset : {3, 0, 7, 5}) t.removeShard(kStream, offset);
  for (uint16_t offset : {1, 2, 4, 6}) EXPECT_EQ(t.lastDeliveredSequence(kStream, offset), 1u) << offset;
  for (uint16_t offset = 8; offset < 12; ++offset) {
    observe(t, 1, 1.0, offset);
    EXPECT_EQ(observe(t, 3, 1.0, offset), (std::vector<uint32_t>{2}));
  }
  for (uint16_t offset : {1, 2, 4, 6, 8, 9, 10, 11}) EXPECT_TRUE(t.lastDeliveredSequence(kStream, offset)) << offset;
  EXPECT_EQ(t.channelOffsets(kStream).size(), 8u);
}

TEST(RXGapTrackerTest, ReceiveThreadAndTickRunConcurrently) {
  // Two shards each receive 0 ... 19999 but lose every s = 3 mod 7, while the
  // tick selects and marks due sequences on this thread.
  constexpr uint32_t kCount = 20000;
  auto lost = [](uint32_t s) { return s % 7 == 3; };
  RXGapTracker t;
  std::atomic<bool> done{false};
  std::thread receiver([&] {
    for (uint32_t s = 0; s < kCount; ++s) {
      for (uint16_t offset : {0, 64}) {
        if (!lost(s)) t.observe(kStream, offset, s, s * 0.001);
      }
    }
    done = true;
  });
  while (!done.load()) {
    for (uint16_t offset : t.channelOffsets(kStream)) {
      const auto list = t.dueSequences(kStream, offset, 8, 3, 1.0, 0.0, kNoBudget, 0.05, 0.01);
      t.markRequested(kStream, offset, list, 1.0);
    }
  }
  receiver.join();
  // What remains is every loss within 256 of the newest sequence, 19999.
  std::vector<uint32_t> want;
  for (uint32_t s = kCount - 1 - RXGapTracker::kWindow; s < kCount; ++s) {
    if (lost(s)) want.push_back(s);
  }
  EXPECT_EQ(t.missingSequences(kStream, 0), want);
  EXPECT_EQ(t.missingSequences(kStream, 64), want);
  EXPECT_EQ(t.missingCount(), 2 * want.size());
}

}  // namespace
}  // namespace ardvex
