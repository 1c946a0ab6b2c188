/*
 * Packet loss is counted over 32-bit sequence numbers that may wrap, repeat or arrive out of
 * order. Each observe call feeds in one number, and the expected and lost counts follow from the
 * state it leaves. intervalLossFraction reports the change since its previous call and moves the
 * priors, so calling it has a side effect and the order of calls matters.
 */
#include "ArdvexCore/policies/ArdvexLossAccountingState.h"

#include <vector>

#include <gtest/gtest.h>

namespace ardvex {
namespace {

TEST(ArdvexLossAccountingStateTest, NewStateExpectsNothing) {
  ArdvexLossAccountingState s;
  EXPECT_EQ(s.expectedCount(), 0);
  EXPECT_EQ(s.lostCount(), 0);
  EXPECT_EQ(s.intervalLossFraction(), 0);
  // Still equal to a fresh state, so asking an empty state for its interval fraction changes
  // nothing.
  EXPECT_EQ(s, ArdvexLossAccountingState{});
}

TEST(ArdvexLossAccountingStateTest, CountsAcrossSequences) {
  struct Case {
    const char* name;
    std::vector<uint32_t> sequences;
    // expected is cycles * 2^32 + maxSequence - baseSequence + 1. For "loss across wrap" that is
    // 2^32 + 2 - 0xFFFFFFFD + 1 = 6, and with 4 received, 2 are lost. lost stops at 0 when
    // duplicates push received above expected.
    int64_t expected, received, lost;
    uint64_t cycles;
    // Highest in sequence order, not by value, so it is small again after a wrap.
    uint32_t maxSequence;
  } cases[] = {
      {"gap", {10, 11, 13}, 4, 3, 1, 0, 13},
      {"wrap", {0xFFFFFFFE, 0xFFFFFFFF, 0, 1}, 4, 4, 0, 1, 1},
      {"loss across wrap", {0xFFFFFFFD, 0xFFFFFFFF, 1, 2}, 6, 4, 2, 1, 2},
      {"reorder across wrap", {0xFFFFFFFE, 0, 0xFFFFFFFF, 1}, 4, 4, 0, 1, 1},
      {"duplicate counts as received", {5, 6, 6, 7}, 3, 4, 0, 0, 7},
      {"late packet before the first", {100, 101, 99}, 2, 3, 0, 0, 101},
      {"largest forward step", {0, 0x7FFFFFFE}, 0x7FFFFFFF, 2, 0x7FFFFFFD, 0, 0x7FFFFFFE},
      {"step 0x7FFFFFFF is not forward", {0, 0x7FFFFFFF}, 1, 2, 0, 0, 0},
      // Two steps of 0x7FFFFFFE, the second over the wrap: E = 2^32 + 0x7FFFFFFD.
      {"largest steps over the wrap", {0x80000001, 0xFFFFFFFF, 0x7FFFFFFD}, 0xFFFFFFFD, 3, 0xFFFFFFFA, 1, 0x7FFFFFFD},
      // Steps of 2^30 wrap twice: E = 2 x 2^32 + 0, expected 2^33 + 1.
      {"two wraps",
       {0, 0x40000000, 0x80000000, 0xC0000000, 0, 0x40000000, 0x80000000, 0xC0000000, 0},
       8589934593,
       9,
       8589934584,
       2,
       0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ArdvexLossAccountingState s;
    for (uint32_t seq : c.sequences) s.observe(seq);
    // The base stays at the first number seen: 99 arriving after 100 raises received but not
    // expected.
    EXPECT_EQ(s.baseSequence, c.sequences.front());
    EXPECT_EQ(s.expectedCount(), c.expected);
    EXPECT_EQ(s.receivedCount, c.received);
    EXPECT_EQ(s.lostCount(), c.lost);
    EXPECT_EQ(s.cycles, c.cycles);
    EXPECT_EQ(s.maxSequence, c.maxSequence);
  }
}

TEST(ArdvexLossAccountingStateTest, IntervalFractionCoversOnlyTheNewPackets) {
  ArdvexLossAccountingState s;
  for (uint32_t seq : {10u, 11u, 13u}) s.observe(seq);
  // 10 to 13 makes 4 expected and 3 received, so 1 of 4 is lost.
  EXPECT_DOUBLE_EQ(s.intervalLossFraction(), 0.25);
  EXPECT_EQ(s.intervalLossFraction(), 0);  // nothing new since
  EXPECT_EQ(s.expectedPrior, 4);
  EXPECT_EQ(s.receivedPrior, 3);

  // Across the wrap.
  ArdvexLossAccountingState w;
  for (uint32_t seq : {0xFFFFFFFCu, 0xFFFFFFFDu}) w.observe(seq);
  // Closes the first interval at 2 expected and 2 received.
  EXPECT_EQ(w.intervalLossFraction(), 0);
  for (uint32_t seq : {0xFFFFFFFFu, 1u, 2u, 3u}) w.observe(seq);  // 0xFFFFFFFE and 0 lost
  // Expected went from 2 to 8 and received from 2 to 6, so 6 - 4 = 2 are lost.
  EXPECT_DOUBLE_EQ(w.intervalLossFraction(), 2.0 / 6.0);

  // Duplicates outnumbering losses give a negative fraction, reported as 0,
  // and still move the priors.
  ArdvexLossAccountingState d;
  d.observe(1);
  // The result is dropped; the call is made to set both priors to 1.
  d.intervalLossFraction();
  for (uint32_t seq : {2u, 2u, 2u, 4u}) d.observe(seq);  // 3 expected, 4 received
  EXPECT_EQ(d.intervalLossFraction(), 0);
  EXPECT_EQ(d.receivedPrior, 5);
  d.observe(10);  // 6 expected, 1 received
  // Had the previous call left the priors at 1, this would be 4 lost of 9 instead.
  EXPECT_DOUBLE_EQ(d.intervalLossFraction(), 5.0 / 6.0);
}

TEST(ArdvexLossAccountingPolicyTest, LossPercent) {
  struct Case {
    // An expected count of zero or less gives 0 instead of a division, and receiving more than
    // expected gives 0, not a negative loss.
    int64_t expected, received;
    double percent;
  } cases[] = {{0, 5, 0}, {-3, 0, 0}, {100, 90, 10}, {100, 120, 0}, {100, 0, 100}, {3, 2, 100.0 / 3.0}};
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.expected << "/" << c.received);
    EXPECT_DOUBLE_EQ(ArdvexLossAccountingPolicy::lossPercent(c.expected, c.received), c.percent);
  }
}

}  // namespace
}  // namespace ardvex
