#include "ArdvexCore/policies/ForgetFactorJitterEstimator.h"

#include <cmath>
#include <limits>

#include <gtest/gtest.h>

namespace ardvex {
namespace {

TEST(ForgetFactorJitterEstimatorTest, ConstructionClampsParameters) {
  struct Case {
    double maxSeconds, bucket, quantile, tau;
    double wantBucket;
    int64_t wantCount;
    double wantQuantile, wantTau;
  } cases[] = {
      {0.2, 0.001, 0.95, 2.0, 0.001, 200, 0.95, 2.0},
      {0.2, 0.0001, 2.0, 0.0, 0.0005, 400, 0.999, 0.1},
      {0.0001, 0.001, 0.95, 2.0, 0.001, 1, 0.95, 2.0},  // range raised to one bucket
      {0.2, 0.001, 0.1, 5.0, 0.001, 200, 0.5, 5.0},
      {0.0105, 0.001, 0.9, 1.0, 0.001, 11, 0.9, 1.0},  // a partial bucket rounds up
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.maxSeconds << " " << c.bucket << " " << c.quantile << " " << c.tau);
    const ForgetFactorJitterEstimator e(c.maxSeconds, c.bucket, c.quantile, c.tau);
    EXPECT_DOUBLE_EQ(e.bucketSeconds(), c.wantBucket);
    EXPECT_EQ(e.bucketCount(), c.wantCount);
    EXPECT_EQ(static_cast<int64_t>(e.weights().size()), c.wantCount);
    EXPECT_DOUBLE_EQ(e.quantile(), c.wantQuantile);
    EXPECT_DOUBLE_EQ(e.forgetTimeConstant(), c.wantTau);
    EXPECT_EQ(e.totalWeight(), 0);
    EXPECT_FALSE(e.lastObservationSeconds());
  }
}

TEST(ForgetFactorJitterEstimatorTest, ReportsUpperEdgeOfTheQuantileBucket) {
  ForgetFactorJitterEstimator e(0.2, 0.001, 0.95, 2.0);
  EXPECT_EQ(e.quantileSeconds(), 0);
  e.observe(0.0123, 10.0);
  EXPECT_DOUBLE_EQ(e.quantileSeconds(), 0.013);
  EXPECT_EQ(e.weights()[12], 1.0);
  EXPECT_EQ(e.lastObservationSeconds(), 10.0);

  // Far above the range: the last bucket, whose upper edge is the range.
  ForgetFactorJitterEstimator high(0.2, 0.001, 0.95, 2.0);
  high.observe(5.0, 0);
  EXPECT_EQ(high.weights()[199], 1.0);
  EXPECT_DOUBLE_EQ(high.quantileSeconds(), 0.2);

  // Negative and not-a-number values land in bucket 0.
  for (double v : {-0.5, std::numeric_limits<double>::quiet_NaN()}) {
    ForgetFactorJitterEstimator low(0.2, 0.001, 0.95, 2.0);
    low.observe(v, 0);
    EXPECT_EQ(low.weights()[0], 1.0);
    EXPECT_DOUBLE_EQ(low.quantileSeconds(), 0.001);
  }
}

TEST(ForgetFactorJitterEstimatorTest, OldSamplesDecayWithTheTimeConstant) {
  // One 80 ms sample, then a 2 ms sample every second, tau 2 s. The total
  // weight stays 1 (each sample adds what the history lost), so the 80 ms
  // sample weighs exp(-t / 2) and holds the 95th percentile while that is
  // above 0.05, i.e. for t < 2 ln 20 = 5.99 s.
  ForgetFactorJitterEstimator e(0.2, 0.001, 0.95, 2.0);
  e.observe(0.080, 0);
  for (int t = 1; t <= 5; ++t) {
    e.observe(0.002, t);
    SCOPED_TRACE(t);
    EXPECT_NEAR(e.weights()[80], std::exp(-t / 2.0), 1e-12);
    EXPECT_NEAR(e.totalWeight(), 1.0, 1e-12);
    EXPECT_DOUBLE_EQ(e.quantileSeconds(), 0.081);
  }
  e.observe(0.002, 6);
  EXPECT_NEAR(e.weights()[80], std::exp(-3.0), 1e-12);
  EXPECT_DOUBLE_EQ(e.quantileSeconds(), 0.003);

  // After a gap of tau ln 2 the history halves and the new sample takes the
  // other half.
  ForgetFactorJitterEstimator h(0.2, 0.001, 0.95, 2.0);
  h.observe(0.005, 0);
  h.observe(0.050, 2.0 * std::log(2.0));
  EXPECT_NEAR(h.weights()[5], 0.5, 1e-12);
  EXPECT_NEAR(h.weights()[50], 0.5, 1e-12);
  EXPECT_DOUBLE_EQ(h.quantileSeconds(), 0.051);
}

TEST(ForgetFactorJitterEstimatorTest, SameOrEarlierTimeAddsNoWeight) {
  ForgetFactorJitterEstimator e(0.2, 0.001, 0.95, 2.0);
  e.observe(0.010, 5.0);
  e.observe(0.100, 5.0);  // same instant
  e.observe(0.150, 4.0);  // time went backwards: no decay, no weight
  EXPECT_EQ(e.weights()[10], 1.0);
  EXPECT_EQ(e.weights()[100], 0.0);
  EXPECT_EQ(e.weights()[150], 0.0);
  EXPECT_EQ(e.totalWeight(), 1.0);
  EXPECT_DOUBLE_EQ(e.quantileSeconds(), 0.011);
  EXPECT_EQ(e.lastObservationSeconds(), 4.0);
}

TEST(ForgetFactorJitterEstimatorTest, ResetKeepsLayoutAndForgetsSamples) {
  ForgetFactorJitterEstimator e(0.2, 0.001, 0.95, 2.0);
  const ForgetFactorJitterEstimator fresh = e;
  e.observe(0.010, 1.0);
  e.observe(0.020, 2.0);
  EXPECT_NE(e, fresh);
  e.reset();
  EXPECT_EQ(e, fresh);
  EXPECT_EQ(e.quantileSeconds(), 0);
  e.observe(0.0123, 7.0);  // first sample again weighs 1
  EXPECT_EQ(e.totalWeight(), 1.0);
}

}  // namespace
}  // namespace ardvex
