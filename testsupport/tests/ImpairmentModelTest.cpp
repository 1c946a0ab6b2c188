// The fates a relay gives datagrams: bounds, determinism by seed, and the
// statistics each impairment must show, from their mathematics.

#include "testsupport/ImpairmentModel.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <vector>

namespace ardvex::test {
namespace {

// Each case starts from a default impairment and is judged by problem(), which yields no value
// when the settings are acceptable. The limits are inclusive: the second case puts every field at
// its largest accepted value, and the refused cases step outside a single rule.
TEST(ImpairmentModelTest, EveryFieldIsBounded) {
  struct Case {
    const char* name;
    LinkImpairment impairment;
    bool accepted;
  };
  // Being constexpr, it can be read inside the lambdas below although they capture nothing. A NaN
  // compares false with every number, so a check written as "below the minimum or above the
  // maximum" would let it through.
  constexpr double nan = std::numeric_limits<double>::quiet_NaN();
  // Applies one change to an otherwise default impairment, so a refusal can only come from the
  // fields that the case names. The two jitter cases also set the delay: 5 over a delay of 4
  // breaks only the tie to the delay, while 1001 under a delay of 2000 breaks only the 1 s limit.
  const auto with = [](auto change) {
    LinkImpairment impairment;
    change(impairment);
    return impairment;
  };
  const Case cases[] = {
      {"nothing", {}, true},
      {"the largest of everything",
       with([](LinkImpairment& i) {
         i.delayMs = 2000;
         i.jitterMs = 1000;
         i.reorderFraction = 0.5;
         i.reorderDelayMs = 2000;
         i.lossFraction = 0.5;
         i.burstLossFraction = 0.5;
         i.burstLength = 1000;
         i.duplicateFraction = 0.5;
       }),
       true},
      {"negative delay", with([](LinkImpairment& i) { i.delayMs = -1; }), false},
      {"delay past 2 s", with([](LinkImpairment& i) { i.delayMs = 2000.5; }), false},
      {"delay not a number", with([](LinkImpairment& i) { i.delayMs = nan; }), false},
      {"jitter beyond the delay", with([](LinkImpairment& i) { i.delayMs = 4, i.jitterMs = 5; }), false},
      {"jitter past 1 s", with([](LinkImpairment& i) { i.delayMs = 2000, i.jitterMs = 1001; }), false},
      {"reorder fraction past half", with([](LinkImpairment& i) { i.reorderFraction = 0.51; }), false},
      {"reorder delay negative", with([](LinkImpairment& i) { i.reorderDelayMs = -0.1; }), false},
      {"loss past half", with([](LinkImpairment& i) { i.lossFraction = 0.6; }), false},
      {"loss infinite", with([](LinkImpairment& i) { i.lossFraction = INFINITY; }), false},
      {"burst loss past half", with([](LinkImpairment& i) { i.burstLossFraction = 0.7; }), false},
      {"burst shorter than a datagram", with([](LinkImpairment& i) { i.burstLength = 0.5; }), false},
      {"burst past 1000", with([](LinkImpairment& i) { i.burstLength = 1001; }), false},
      {"duplicates past half", with([](LinkImpairment& i) { i.duplicateFraction = 0.9; }), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // When a case meant to be accepted is refused, the reason is printed; when a bad one is
    // accepted there is no reason, and value_or supplies the empty text.
    EXPECT_EQ(!c.impairment.problem().has_value(), c.accepted) << c.impairment.problem().value_or("");
  }
}

// Switches every impairment on at once. The statistics test repeats these figures as literals
// (0.01, 0.03, mean burst 3, holds of 5 to 15 ms), so a change here has to be made there too.
LinkImpairment everything() {
  LinkImpairment i;
  i.delayMs = 10;
  i.jitterMs = 5;
  i.reorderFraction = 0.02;
  i.reorderDelayMs = 6;
  i.lossFraction = 0.01;
  i.burstLossFraction = 0.03;
  i.burstLength = 3;
  i.duplicateFraction = 0.01;
  return i;
}

// Builds a new model on each call, so two calls with equal arguments both start at datagram 0 and
// can be compared position by position.
std::vector<DatagramFate> fates(const LinkImpairment& impairment, uint64_t seed, uint32_t direction, size_t count) {
  ImpairmentModel model(impairment, seed, direction);
  std::vector<DatagramFate> out;
  for (size_t n = 0; n < count; ++n) out.push_back(model.next());
  return out;
}

// Compares both hold slots even where there are fewer than two copies, so a slot that goes unused
// must be just as repeatable as one in use. The size check comes first because y is indexed by the
// length of x.
bool same(const std::vector<DatagramFate>& x, const std::vector<DatagramFate>& y) {
  if (x.size() != y.size()) return false;
  for (size_t n = 0; n < x.size(); ++n) {
    if (x[n].index != y[n].index || x[n].lostAtRandom != y[n].lostAtRandom || x[n].lostInBurst != y[n].lostInBurst ||
        x[n].reordered != y[n].reordered || x[n].copies != y[n].copies || x[n].holdNanos[0] != y[n].holdNanos[0] ||
        x[n].holdNanos[1] != y[n].holdNanos[1]) {
      return false;
    }
  }
  return true;
}

TEST(ImpairmentModelTest, TheSeedAndTheDirectionDecideEveryFate) {
  const auto first = fates(everything(), 7, 0, 20000);
  EXPECT_TRUE(same(first, fates(everything(), 7, 0, 20000)));
  // A single differing fate among the 20000 is enough here; nothing is claimed about how far the
  // two sequences diverge.
  EXPECT_FALSE(same(first, fates(everything(), 8, 0, 20000)));
  EXPECT_FALSE(same(first, fates(everything(), 7, 1, 20000)));
  for (size_t n = 0; n < first.size(); ++n) ASSERT_EQ(first[n].index, n);
  // The draws do not depend on what the impairments make of them: with
  // loss added, the datagrams that survive keep the holds they had.
  LinkImpairment lossless = everything();
  lossless.lossFraction = 0;
  lossless.burstLossFraction = 0;
  const auto kept = fates(lossless, 7, 0, 20000);
  for (size_t n = 0; n < first.size(); ++n) {
    // Only survivors can be compared: the lossless run has a fate with copies for datagrams that
    // this run dropped.
    if (first[n].lost()) continue;
    ASSERT_EQ(first[n].holdNanos[0], kept[n].holdNanos[0]) << n;
    ASSERT_EQ(first[n].copies, kept[n].copies) << n;
  }
}

TEST(ImpairmentModelTest, NoImpairmentPassesEverythingAtOnce) {
  for (const DatagramFate& fate : fates({}, 3, 0, 1000)) {
    ASSERT_FALSE(fate.lost());
    ASSERT_EQ(fate.copies, 1);
    ASSERT_EQ(fate.holdNanos[0], 0);
  }
}

// Long runs against the figures the parameters promise, each within four
// standard deviations of its estimate (so a seed change does not flip it).
TEST(ImpairmentModelTest, EachImpairmentShowsItsStatistics) {
  // The count sets how tight the bounds are. For random loss, one standard deviation is sqrt(0.01
  // * 0.99 / 400000), about 0.00016, so the measured rate must lie within about 0.0006 of 0.01.
  constexpr size_t kCount = 400000;
  for (const uint64_t seed : {1u, 2u, 3u}) {
    SCOPED_TRACE("seed " + std::to_string(seed));
    const auto all = fates(everything(), seed, 0, kCount);
    size_t random = 0;
    size_t burst = 0;
    size_t reordered = 0;
    size_t duplicated = 0;
    size_t runs = 0;
    size_t inRuns = 0;
    double sum = 0;
    double squares = 0;
    size_t plain = 0;
    int64_t lowest = INT64_MAX;
    int64_t highest = 0;
    for (size_t n = 0; n < all.size(); ++n) {
      const DatagramFate& f = all[n];
      random += f.lostAtRandom;
      burst += f.lostInBurst;
      if (f.lostInBurst) {
        ++inRuns;
        // A burst starts at a lost datagram whose predecessor was not lost in a burst; the test
        // for n == 0 keeps all[n - 1] in range. Flags 0 1 1 0 1 give two runs holding three
        // datagrams, a mean of 1.5.
        if (n == 0 || !all[n - 1].lostInBurst) ++runs;
      }
      // Reordering, duplication and holds are tallied over survivors only, which is why their
      // rates are divided by survivors further down and not by n.
      if (f.lost()) continue;
      reordered += f.reordered;
      duplicated += f.copies == 2;
      // A reordered datagram is held 6 ms more, so it would land between 11 and 21 ms and spoil
      // the mean, the variance and the upper bound of the plain holds.
      if (f.reordered) {
        continue;
      }
      const double ms = double(f.holdNanos[0]) / 1e6;
      sum += ms;
      squares += ms * ms;
      ++plain;
      lowest = std::min(lowest, f.holdNanos[0]);
      highest = std::max(highest, f.holdNanos[0]);
    }
    const double n = double(kCount);
    const auto sigma = [&](double p, double count) { return std::sqrt(p * (1 - p) / count); };
    EXPECT_NEAR(double(random) / n, 0.01, 4 * sigma(0.01, n));
    // A Gilbert chain's successive losses are correlated (r = 1 - p_enter -
    // p_leave = 0.656): the spread of its long-run rate is sqrt((1 + r) /
    // (1 - r)) times the independent one's.
    const double enter = 0.03 * (1.0 / 3) / 0.97;
    // With these numbers enter is about 0.0103, and 0.0103 / (0.0103 + 0.3333) gives back the 3 %
    // long-run loss. The correlation of 0.656 widens the tolerance about 2.2 times.
    const double correlation = 1 - enter - 1.0 / 3;
    EXPECT_NEAR(double(burst) / n, 0.03, 4 * sigma(0.03, n) * std::sqrt((1 + correlation) / (1 - correlation)));
    // Bursts are geometric with mean 3 (spread sqrt(6) per burst).
    EXPECT_NEAR(double(inRuns) / double(runs), 3.0, 4 * std::sqrt(6.0 / double(runs)));
    // A datagram can carry both loss flags and is then in both random and burst, so those with
    // both are added back once. With 4000 random, 12000 burst and 120 in both, 15880 are lost and
    // 384120 survive.
    const double survivors = n - double(random + burst) + double(std::count_if(all.begin(), all.end(), [](auto& f) {
                                                            return f.lostAtRandom && f.lostInBurst;
                                                          }));
    EXPECT_NEAR(double(reordered) / survivors, 0.02, 4 * sigma(0.02, survivors));
    EXPECT_NEAR(double(duplicated) / survivors, 0.01, 4 * sigma(0.01, survivors));
    // Holds are uniform on [5, 15] ms: mean 10, variance 10^2 / 12.
    const double mean = sum / double(plain);
    const double variance = squares / double(plain) - mean * mean;
    EXPECT_NEAR(mean, 10.0, 4 * std::sqrt(100.0 / 12 / double(plain)));
    // Allows 5 % either way, so about 8.33 give or take 0.42.
    EXPECT_NEAR(variance, 100.0 / 12, 0.05 * 100.0 / 12);
    EXPECT_GE(lowest, 5'000'000);
    EXPECT_LE(highest, 15'000'000);
    // The extremes must also come within 10 us of the ends. Some 376000 plain holds spread over 10
    // ms put about 376 in each such margin, so a narrower range would show.
    EXPECT_LT(lowest, 5'010'000);
    EXPECT_GT(highest, 14'990'000);
  }
}

TEST(ImpairmentModelTest, ReorderedDatagramsAreHeldExactlyTheirExtraDelay) {
  LinkImpairment impairment;
  impairment.delayMs = 3;
  impairment.reorderFraction = 0.01;
  impairment.reorderDelayMs = 6;
  size_t reordered = 0;
  for (const DatagramFate& f : fates(impairment, 11, 1, 100000)) {
    // Without jitter there are just two possible holds, 3 ms and 3 + 6 = 9 ms, so equality can be
    // asked for instead of a range.
    ASSERT_EQ(f.holdNanos[0], f.reordered ? 9'000'000 : 3'000'000);
    reordered += f.reordered;
  }
  EXPECT_NEAR(double(reordered) / 1e5, 0.01, 4 * std::sqrt(0.01 * 0.99 / 1e5));
}

// Datagrams sent every T with holds uniform on a range W > T overtake
// their predecessor with probability (W - T)^2 / (2 W^2): with W = 40 ms
// (jitter +-20 ms) and T = 10 ms, 9/32.
TEST(ImpairmentModelTest, DelayVariationReordersNeighboursAsUniformHoldsDo) {
  LinkImpairment impairment;
  impairment.delayMs = 20;
  impairment.jitterMs = 20;
  const auto all = fates(impairment, 5, 0, 200000);
  size_t overtaken = 0;
  for (size_t n = 1; n < all.size(); ++n) {
    const int64_t previous = int64_t(n - 1) * 10'000'000 + all[n - 1].holdNanos[0];
    const int64_t next = int64_t(n) * 10'000'000 + all[n].holdNanos[0];
    // Compares arrival times, each being the send time plus the hold. If datagram 0 is held 35 ms
    // and datagram 1, sent at 10 ms, is held 20 ms, they arrive at 35 and 30 ms, and the pair
    // counts as overtaken.
    overtaken += next < previous;
  }
  const double p = 9.0 / 32;
  // Neighbouring pairs share a datagram and so are not independent samples; the last factor
  // doubles the four standard deviations, to about 0.008 in all.
  EXPECT_NEAR(double(overtaken) / double(all.size() - 1), p, 4 * std::sqrt(p * (1 - p) / 200000) * 2);
}

}  // namespace
}  // namespace ardvex::test
