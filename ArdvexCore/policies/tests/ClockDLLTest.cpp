#include "ArdvexCore/policies/ClockDLL.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <numbers>

namespace ardvex {
namespace {

constexpr double kPeriod256 = 256.0 / 48000.0;

TEST(ClockDLLTest, GainsFollowPeriodRateAndBandwidth) {
  ClockDLL dll(256, 48000, 0.05);
  const double omega = (256.0 / 48000.0) * 0.05 * 2.0 * std::numbers::pi;  // ≈ 0.0016755
  EXPECT_NEAR(omega, 0.0016755, 1e-7);
  EXPECT_DOUBLE_EQ(dll.b(), omega * 1.4142135623731);
  EXPECT_DOUBLE_EQ(dll.c(), omega * omega);
  EXPECT_DOUBLE_EQ(dll.periodSeconds(), kPeriod256);
  EXPECT_FALSE(dll.isSeeded());
  EXPECT_EQ(dll.filteredSampleRate(), 48000.0);
}

TEST(ClockDLLTest, ArgumentsBelowTheirFloorsOrNaNAreRaised) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  struct Case {
    int64_t frames;
    double rate;
    double bandwidth;
  };
  for (const Case& tc : {Case{0, 0, 0}, Case{-5, -48000, -1}, Case{0, nan, nan}}) {
    SCOPED_TRACE(tc.frames);
    ClockDLL dll(tc.frames, tc.rate, tc.bandwidth);
    EXPECT_EQ(dll.samplesPerPeriod(), 1.0);
    EXPECT_EQ(dll.nominalSampleRate(), 1.0);
    EXPECT_EQ(dll.bandwidthHz(), 0.0001);
  }
}

TEST(ClockDLLTest, FirstUpdateSeedsAndAnOnTimePeriodChangesNothing) {
  ClockDLL dll(256, 48000, 0.05);
  EXPECT_EQ(dll.update(10.0), 48000.0);
  EXPECT_TRUE(dll.isSeeded());
  EXPECT_EQ(dll.lastPeriodTime(), 10.0);
  EXPECT_EQ(dll.predictedNextTime(), 10.0 + kPeriod256);

  const double predicted = dll.predictedNextTime();
  EXPECT_EQ(dll.update(predicted), 48000.0);
  EXPECT_EQ(dll.periodSeconds(), kPeriod256);
  EXPECT_EQ(dll.lastPeriodTime(), predicted);
  EXPECT_EQ(dll.predictedNextTime(), predicted + kPeriod256);
  EXPECT_EQ(dll.driftPPM(), 0.0);
}

TEST(ClockDLLTest, LatePeriodsLowerTheRateAndEarlyOnesRaiseIt) {
  for (double offset : {+1e-4, -1e-4}) {
    SCOPED_TRACE(offset);
    ClockDLL dll(256, 48000, 0.05);
    dll.update(10.0);
    const double rate = dll.update(dll.predictedNextTime() + offset);
    // One error of δ lengthens the period by c·δ: rate = 256 / (T + c·δ).
    EXPECT_DOUBLE_EQ(rate, 256.0 / (kPeriod256 + dll.c() * offset));
    if (offset > 0) {
      EXPECT_LT(rate, 48000.0);
    } else {
      EXPECT_GT(rate, 48000.0);
    }
  }
}

TEST(ClockDLLTest, ErrorThatWouldMakeThePeriodNonPositiveFallsBackToNominal) {
  ClockDLL dll(256, 48000, 0.05);
  dll.update(10.0);
  // e2 + c·err <= 0 needs err <= -e2 / c ≈ -1900 s.
  EXPECT_EQ(dll.update(10.0 - 10000.0), 48000.0);
  EXPECT_EQ(dll.periodSeconds(), kPeriod256);
}

// A device that really runs at 48010 Hz while claiming 48000 Hz: its periods
// arrive every 256/48010 s. The loop is of type 2 (it integrates the period
// error), so its rate estimate converges to the true rate with no steady
// error. The error envelope shrinks by √(1 - b + c) ≈ 0.99881 per period, so
// after 20000 periods the initial 10 Hz error is far below 1e-6 Hz.
TEST(ClockDLLTest, SettlesOnTheTrueRateAfterARateStep) {
  constexpr double kTrueRate = 48010.0;
  ClockDLL dll(256, 48000, ClockDLL::kEngineBandwidthHz);
  const double envelopePerPeriod = std::sqrt(1.0 - dll.b() + dll.c());
  EXPECT_NEAR(envelopePerPeriod, 0.998815, 1e-6);

  double rate = 0;
  double largestErrorAfter5000 = 0;
  for (int n = 0; n <= 20000; ++n) {
    rate = dll.update(100.0 + n * (256.0 / kTrueRate));
    if (n == 10) {
      // Ten periods in, the loop has barely moved: the bandwidth is far below
      // the period rate.
      EXPECT_LT(rate - 48000.0, 1.0);
    }
    if (n >= 5000) largestErrorAfter5000 = std::max(largestErrorAfter5000, std::abs(rate - kTrueRate));
  }
  // 0.998815^5000 ≈ 2.7e-3 of the 10 Hz step, with room for the transient's
  // peak gain.
  EXPECT_LT(largestErrorAfter5000, 10.0 * 0.0027 * 5.0);
  EXPECT_NEAR(rate, kTrueRate, 1e-6);
  EXPECT_NEAR(dll.driftPPM(), 10.0 / 48000.0 * 1e6, 1e-4);  // ≈ 208.333 ppm
}

TEST(ClockDLLTest, ReconfigureKeepsBandwidthUnlessGivenAndReseeds) {
  ClockDLL dll(256, 48000, 0.05);
  dll.update(1.0);
  dll.update(1.0 + kPeriod256 + 1e-3);

  dll.reconfigure(512, 96000, std::nullopt, 20.0);
  EXPECT_EQ(dll.bandwidthHz(), 0.05);
  const double omega = (512.0 / 96000.0) * 0.05 * 2.0 * std::numbers::pi;
  EXPECT_DOUBLE_EQ(dll.b(), omega * 1.4142135623731);
  EXPECT_DOUBLE_EQ(dll.c(), omega * omega);
  EXPECT_EQ(dll.periodSeconds(), 512.0 / 96000.0);
  EXPECT_EQ(dll.lastPeriodTime(), 20.0);
  EXPECT_EQ(dll.predictedNextTime(), 20.0 + 512.0 / 96000.0);
  EXPECT_TRUE(dll.isSeeded());
  EXPECT_EQ(dll.filteredSampleRate(), 96000.0);

  dll.reconfigure(0, 0, 0.0, 5.0);
  EXPECT_EQ(dll.samplesPerPeriod(), 1.0);
  EXPECT_EQ(dll.nominalSampleRate(), 1.0);
  EXPECT_EQ(dll.bandwidthHz(), 0.0001);
}

}  // namespace
}  // namespace ardvex
