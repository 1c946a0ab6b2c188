#include "ArdvexCore/policies/PSquareQuantileEstimator.h"

#include <cmath>
#include <random>

#include <gtest/gtest.h>

namespace ardvex {
namespace {

// Uniform [0, 1) from the top 53 bits: the same numbers with any standard library.
double uniform01(std::mt19937_64& rng) { return static_cast<double>(rng() >> 11) * 0x1.0p-53; }

TEST(PSquareQuantileEstimatorTest, AnswersFromTheSamplesUntilFive) {
  struct Case {
    double p;
    std::vector<double> samples;
    double want;
  } cases[] = {
      {0.95, {}, 0},
      {0.95, {5, 1, 4}, 5},       // round(0.95 x 2) = 2
      {0.5, {1, 2}, 2},           // round(0.5) = 1: halves away from zero
      {0.5, {3, 1, 2}, 2},        // round(1.0) = 1
      {0.2, {9, 7, 8, 6}, 7},     // round(0.6) = 1
      {0.001, {9, 7, 8, 6}, 6},   // round(0.003) = 0
      {0.95, {10, 20, 30, 40, 50}, 30},  // markers set: the middle one
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << "p=" << c.p << " n=" << c.samples.size());
    PSquareQuantileEstimator e(c.p);
    for (double x : c.samples) e.add(x);
    EXPECT_EQ(e.estimate(), c.want);
    EXPECT_EQ(e.sampleCount(), static_cast<int64_t>(c.samples.size()));
    EXPECT_EQ(e.initialized(), c.samples.size() == 5);
  }
}

TEST(PSquareQuantileEstimatorTest, TargetQuantileIsClamped) {
  const PSquareQuantileEstimator low(0), high(1);
  EXPECT_DOUBLE_EQ(low.targetQuantile(), 0.001);
  EXPECT_DOUBLE_EQ(high.targetQuantile(), 0.999);
  EXPECT_EQ(low, PSquareQuantileEstimator(0.001));
  EXPECT_EQ(high, PSquareQuantileEstimator(0.999));
  const PSquareQuantileEstimator e(0.95);
  const std::array<double, 5> wantDesired{1, 2.9, 4.8, 4.9, 5};
  const std::array<double, 5> wantIncrements{0, 0.475, 0.95, 0.975, 1};
  for (int i = 0; i < 5; ++i) {
    EXPECT_DOUBLE_EQ(e.desiredPositions()[i], wantDesired[i]);
    EXPECT_DOUBLE_EQ(e.increments()[i], wantIncrements[i]);
  }
}

TEST(PSquareQuantileEstimatorTest, FifthSampleSetsSortedMarkers) {
  PSquareQuantileEstimator e(0.5);
  for (double x : {50, 10, 40, 20, 30}) e.add(x);
  EXPECT_EQ(e.heights(), (std::array<double, 5>{10, 20, 30, 40, 50}));
  EXPECT_EQ(e.positions(), (std::array<double, 5>{1, 2, 3, 4, 5}));
  EXPECT_EQ(e.initBufferCount(), 0);
  // Beyond the extremes: the end markers follow.
  e.add(60);
  EXPECT_EQ(e.heights()[4], 60);
  e.add(1);
  EXPECT_EQ(e.heights()[0], 1);
}

// Hand-computed steps of the marker update with p = 0.5 (desired positions
// start at 1, 2, 3, 4, 5 and grow by 0, 0.25, 0.5, 0.75, 1 per sample).
TEST(PSquareQuantileEstimatorTest, ParabolicStep) {
  PSquareQuantileEstimator e(0.5);
  for (double x : {10, 20, 30, 40, 50, 60}) e.add(x);
  // n = 1 2 3 4 6, n' = 1 2.25 3.5 4.75 6: no marker is a whole rank off.
  EXPECT_EQ(e.heights(), (std::array<double, 5>{10, 20, 30, 40, 60}));
  e.add(70);
  // n = 1 2 3 4 7, n' = 1 2.5 4 5.5 7. Marker 2 is a rank behind but its
  // right neighbour is adjacent; marker 3 moves up:
  // q3 = 40 + 1/(7-3) x [(4-3+1)(70-40)/(7-4) + (7-4-1)(40-30)/(4-3)] = 50.
  EXPECT_EQ(e.heights(), (std::array<double, 5>{10, 20, 30, 50, 70}));
  EXPECT_EQ(e.positions(), (std::array<double, 5>{1, 2, 3, 5, 7}));
  EXPECT_EQ(e.estimate(), 30);
}

TEST(PSquareQuantileEstimatorTest, LinearStepWhenTheParabolaLeavesTheNeighbours) {
  PSquareQuantileEstimator e(0.5);
  for (double x : {0, 1, 2, 99, 100, 100, 100}) e.add(x);
  // At the seventh sample marker 3 moves up; the parabola gives
  // 99 + 1/4 x [2 x 1/3 + 2 x 97] = 147.67 > q4, so the linear step
  // q3 = 99 + (100 - 99)/(7 - 4) is taken.
  EXPECT_NEAR(e.heights()[3], 99 + 1.0 / 3.0, 1e-12);
  EXPECT_EQ(e.positions(), (std::array<double, 5>{1, 2, 3, 5, 7}));
  EXPECT_EQ(e.heights()[2], 2);
}

TEST(PSquareQuantileEstimatorTest, MarkersMoveInOrderEachSeeingThePreviousMove) {
  PSquareQuantileEstimator e(0.5);
  for (double x : {10, 20, 30, 40, 50, 5, 5}) e.add(x);
  // Seventh sample: n = 1 4 5 6 7, n' = 1 2.5 4 5.5 7.
  // Marker 1 moves down: 20 - 1/4 x [2 x 10/1 + 2 x 15/3] = 12.5, n1 = 3.
  // Marker 2 can move down only because marker 1 just did (n1 - n2 = -2):
  // 30 - 1/3 x [1 x 10/1 + 2 x 17.5/2] = 20.8333.
  EXPECT_DOUBLE_EQ(e.heights()[1], 12.5);
  EXPECT_NEAR(e.heights()[2], 30 - 27.5 / 3, 1e-12);
  EXPECT_EQ(e.positions(), (std::array<double, 5>{1, 3, 4, 6, 7}));
  EXPECT_NEAR(e.estimate(), 20.8333333333, 1e-9);
}

TEST(PSquareQuantileEstimatorTest, ConvergesToKnownQuantiles) {
  struct Case {
    const char* name;
    double p;
    bool exponential;
    double exact;
    double tolerance;
  } cases[] = {
      {"uniform median", 0.5, false, 0.5, 0.01},
      {"uniform p95", 0.95, false, 0.95, 0.01},
      {"uniform p99", 0.99, false, 0.99, 0.005},
      {"exponential median", 0.5, true, std::log(2.0), 0.02},
      {"exponential p95", 0.95, true, std::log(20.0), 0.06},  // 2 % of ln 20
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::mt19937_64 rng(20240611);
    PSquareQuantileEstimator e(c.p);
    for (int i = 0; i < 200000; ++i) {
      const double u = uniform01(rng);
      e.add(c.exponential ? -std::log1p(-u) : u);
    }
    EXPECT_NEAR(e.estimate(), c.exact, c.tolerance);
    // The end markers are the sample extremes, the markers stay ordered.
    for (int i = 0; i < 4; ++i) EXPECT_LE(e.heights()[i], e.heights()[i + 1]);
    EXPECT_EQ(e.positions()[4], 200000);
  }
}

TEST(PSquareQuantileEstimatorTest, ResetForgetsSamplesAndKeepsTarget) {
  PSquareQuantileEstimator e(0.95);
  const PSquareQuantileEstimator fresh = e;
  for (int i = 0; i < 100; ++i) e.add(i);
  EXPECT_NE(e, fresh);
  e.reset();
  EXPECT_EQ(e, fresh);
  EXPECT_EQ(e.estimate(), 0);
  EXPECT_DOUBLE_EQ(e.targetQuantile(), 0.95);
  for (double x : {5, 1, 4}) e.add(x);
  EXPECT_EQ(e.estimate(), 5);
}

}  // namespace
}  // namespace ardvex
