// What an automatic buffer reads of its arrivals: the lateness that recurs,
// not the one datagram held back, and a memory of minutes.

#include <gtest/gtest.h>

#include <cmath>

#include "ArdvexCore/policies/LatenessDistribution.h"
#include "ArdvexCore/policies/LostSequenceTally.h"

namespace ardvex {
namespace {

constexpr double kBin = LatenessDistribution::kBinSeconds;

// Arrivals every 2.5 ms for `seconds`, each `lateEvery`-th one `late`
// seconds late and the rest on time up to `spread`, faded a second at a
// time as the diagnostics tick fades it.
void arrive(LatenessDistribution& d, double seconds, double spread, int lateEvery = 0, double late = 0) {
  const int perSecond = 400;
  for (int s = 0; s < static_cast<int>(seconds); ++s) {
    for (int i = 0; i < perSecond; ++i) {
      const double onTime = spread * (static_cast<double>(i % 97) / 96.0);
      d.observe(lateEvery > 0 && i % lateEvery == 0 ? late : onTime);
    }
    d.fade(1.0);
  }
}

TEST(LatenessDistribution, CoversWhatRecursAndNotTheOneOutlier) {
  struct Case {
    const char* name;
    double spread;
    int lateEvery;
    double late;
    double covers;  // what covering(3) must reach, within a bin
  };
  // 0-10 ms of spread, all of it recurring: the top of it.
  // One in a hundred 6 ms late over on-time arrivals: the 6 ms.
  // A datagram 100 ms late once in ten seconds (below): nothing.
  const Case cases[] = {{"uniform spread", 0.010, 0, 0, 0.010},
                        {"a hundredth 6 ms late", 0.0005, 100, 0.006, 0.006},
                        {"on time", 0.0, 0, 0, 0.0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LatenessDistribution d;
    arrive(d, 10, c.spread, c.lateEvery, c.late);
    EXPECT_NEAR(d.covering(3), c.covers, 1.01 * kBin);
  }
  LatenessDistribution once;
  arrive(once, 5, 0.002);
  once.observe(0.100);
  arrive(once, 5, 0.002);
  EXPECT_NEAR(once.covering(3), 0.002, 1.01 * kBin);
  // A second and a third such datagram within the minute do count.
  once.observe(0.100);
  once.observe(0.100);
  once.observe(0.100);
  EXPECT_NEAR(once.covering(3), 0.100, 1.01 * kBin);
}

TEST(LatenessDistribution, RisesWithinASecondAndForgetsOverMinutes) {
  LatenessDistribution d;
  arrive(d, 20, 0.002);
  ASSERT_NEAR(d.covering(3), 0.002, 1.01 * kBin);
  // Late arrivals that start recurring (four a second) are covered at the
  // first fade.
  arrive(d, 1, 0.002, 100, 0.006);
  EXPECT_NEAR(d.covering(3), 0.006, 1.01 * kBin);
  arrive(d, 30, 0.002, 100, 0.006);
  // Once they stop, their weight (4 a second over a 60 s memory: 240 x
  // (1 - e^(-31/60)), about 97 after 31 s) fades below three after
  // 60 x ln(97 / 3) s, some 3.5 minutes.
  arrive(d, 200, 0.002);
  EXPECT_NEAR(d.covering(3), 0.006, 1.01 * kBin);
  arrive(d, 40, 0.002);
  EXPECT_NEAR(d.covering(3), 0.002, 1.01 * kBin);
  // Beyond the last bin, the last bin; nothing at all reads 0.
  LatenessDistribution far;
  for (int i = 0; i < 10; ++i) far.observe(10.0);
  EXPECT_DOUBLE_EQ(far.covering(3), LatenessDistribution::kBins * kBin);
  EXPECT_DOUBLE_EQ(LatenessDistribution{}.covering(3), 0.0);
}

TEST(LatenessDistribution, HeldArrivalsCountOncePerBurstAndOnlyWhenCommitted) {
  // A catch-up burst: 128 datagrams in the same instant, late from 320 ms
  // down to nothing, then on time 2.5 ms apart.
  LatenessDistribution d;
  for (int i = 0; i < 128; ++i) d.hold(0.320 - 0.0025 * i, 10.0);
  for (int i = 1; i <= 400; ++i) d.hold(0.0, 10.0 + 0.0025 * i);
  d.commitHeld();
  EXPECT_DOUBLE_EQ(d.weight(), 401);
  EXPECT_NEAR(d.covering(0), 0.320, 1.01 * kBin);
  EXPECT_NEAR(d.covering(3), 0.0, 1.01 * kBin);
  // What is dropped never counts; what is held counts only once committed.
  LatenessDistribution w;
  w.hold(0.050, 1.0);
  w.dropHeld();
  w.hold(0.020, 2.0);
  EXPECT_DOUBLE_EQ(w.weight(), 0);
  w.commitHeld();
  EXPECT_DOUBLE_EQ(w.weight(), 1);
  EXPECT_NEAR(w.covering(0), 0.020, 1.01 * kBin);
}

// A stall of 130 ms whose backlog (a datagram due every 2.5 ms) the
// receive thread reads in three turns 5 ms apart, more than a burst's
// millisecond; the network's variation spreads every turn over the whole
// stall, so each is as late as the stall made its oldest. Then 0.75 s on
// time.
void stallDrainedInTurns(LatenessDistribution& d, double start) {
  const double reads[] = {start + 0.135, start + 0.140, start + 0.145};
  for (int turn = 0; turn < 3; ++turn) {
    for (int i = turn; i < 52; i += 3) d.hold(reads[turn] - (start + 0.0025 * i), reads[turn]);
  }
  for (int i = 1; i <= 300; ++i) d.hold(0.0, start + 0.145 + 0.0025 * i);
}

TEST(LatenessDistribution, ABacklogReadInTurnsIsOneLateEvent) {
  // Told what recurs (37 ms), the three turns count once: a single stall
  // leaves the recurring lateness where it was. Untold, they count three
  // times, the recurring lateness reads the stall's 130 ms (what set an
  // automatic buffer to 170 ms for the rest of a run).
  LatenessDistribution told;
  told.setRecurring(0.037);
  stallDrainedInTurns(told, 10.0);
  told.commitHeld();
  EXPECT_DOUBLE_EQ(told.weight(), 301);
  EXPECT_NEAR(told.covering(0), 0.140, 1.01 * kBin);
  EXPECT_NEAR(told.covering(3), 0.0, 1.01 * kBin);
  LatenessDistribution untold;
  stallDrainedInTurns(untold, 10.0);
  untold.commitHeld();
  EXPECT_GT(untold.covering(2), 0.100);

  // A link that stalls again and again: each stall is its own event.
  LatenessDistribution again;
  again.setRecurring(0.037);
  for (int k = 0; k < 4; ++k) stallDrainedInTurns(again, 10.0 + k);
  again.commitHeld();
  EXPECT_GT(again.covering(3), 0.100);

  // Datagrams late at random, 20 ms over 2 ms of recurring spread, each due
  // long after the one before came: every one counts, committed or not in
  // between.
  LatenessDistribution random;
  random.setRecurring(0.002);
  for (int k = 0; k < 4; ++k) {
    random.hold(0.020, 1.0 + 0.25 * k);
    random.hold(0.0, 1.0 + 0.25 * k + 0.1);
    if (k == 1) random.commitHeld();
  }
  random.commitHeld();
  EXPECT_NEAR(random.covering(3), 0.020, 1.01 * kBin);
}

TEST(LostSequenceTally, CountsWhatNeverCameAndTakesBackWhatCameLate) {
  LostSequenceTally t;
  for (uint32_t q : {0xFFFFFFFEu, 0xFFFFFFFFu, 0u, 1u}) t.gaveUp(q);
  EXPECT_DOUBLE_EQ(t.weight(), 4);
  EXPECT_TRUE(t.arrivedLate(0xFFFFFFFFu));
  EXPECT_FALSE(t.arrivedLate(0xFFFFFFFFu));  // once
  EXPECT_FALSE(t.arrivedLate(7));             // never given up
  EXPECT_DOUBLE_EQ(t.weight(), 3);
  t.fade(60);
  EXPECT_NEAR(t.weight(), 3 / std::exp(1.0), 1e-12);
  // Only the last kRemembered given up can be taken back.
  LostSequenceTally many;
  for (uint32_t q = 0; q < LostSequenceTally::kRemembered + 1; ++q) many.gaveUp(q);
  EXPECT_FALSE(many.arrivedLate(0));
  EXPECT_TRUE(many.arrivedLate(1));
}

}  // namespace
}  // namespace ardvex
