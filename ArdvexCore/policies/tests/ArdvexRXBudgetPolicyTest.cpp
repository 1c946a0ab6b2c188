/*
 * Receive jitter and packet loss are turned into buffer sizes in milliseconds. The jitter sets a
 * target, which is rounded up to one of a fixed set of options and also decides whether a given
 * buffer is large enough. Loss gives a factor that scales a base amount into extra padding.
 */
#include "ArdvexCore/policies/ArdvexRXBudgetPolicy.h"

#include <limits>

#include <gtest/gtest.h>

#include "ArdvexCore/policies/tests/NotANumber.h"

namespace ardvex {
namespace {

namespace RX = ArdvexRXBudgetPolicy;
using test::kNaN;

TEST(ArdvexRXBudgetPolicyTest, TargetAndRecommendedBuffer) {
  struct Case {
    // The target is 1.5 times the jitter but at least 40: 26 gives 39, which is raised to 40, and
    // 100 gives 150. Negative and NaN jitter take the floor.
    double jitterMs, target, recommended;
  } cases[] = {
      {10, 40, 40},
      {30, 45, 60},          // 45 lies between the options 40 and 60
      {40, 60, 60},          // an exact option is taken
      {-5, 40, 40},
      {kNaN, 40, 40},
      {26, 40, 40},          // 39 is below the floor
      {100, 150, 160},
      {50000, 75000, 60000}, // above the largest option: the largest
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.jitterMs);
    EXPECT_EQ(RX::targetBufferMs(c.jitterMs), c.target);
    EXPECT_EQ(RX::recommendedBufferMs(c.jitterMs), c.recommended);
  }
}

TEST(ArdvexRXBudgetPolicyTest, CoverageThresholdAndClamp) {
  struct Cover {
    double bufferMs, jitterMs;
    // The buffer must reach the target, bound included: jitter 30 needs 45, so 44.9 falls short.
    bool covers;
  } covers[] = {{45, 30, true}, {44.9, 30, false}, {40, 0, true}, {39, kNaN, false}, {40, kNaN, true}};
  for (const auto& c : covers) {
    SCOPED_TRACE(testing::Message() << c.bufferMs << " vs " << c.jitterMs);
    EXPECT_EQ(RX::bufferCoversJitter(c.bufferMs, c.jitterMs), c.covers);
  }
  // A negative buffer counts as 0 before the 5000 is added.
  EXPECT_EQ(RX::excessLatencyThresholdMs(-10), 5000);
  EXPECT_EQ(RX::excessLatencyThresholdMs(80), 5080);
  EXPECT_EQ(RX::clampUnit(-0.5), 0);
  EXPECT_EQ(RX::clampUnit(0.3), 0.3);
  EXPECT_EQ(RX::clampUnit(2), 1);
}

TEST(ArdvexRXBudgetPolicyTest, LossFactorAndPadding) {
  struct Case {
    // Above 0.001 the factor climbs from 4 to 20 over a span of 0.3. For 0.151 that is 4 + 16 *
    // 0.15 / 0.3 = 12.
    double loss, factor;
  } cases[] = {
      {-1, 0},    {0, 0},     {0.001, 0},   // at or below 0.1 %: nothing
      {0.0011, 4 + 0.0001 * 16 / 0.3},      // jumps to just above 4
      {0.151, 12},                          // halfway up the ramp
      {0.301, 20}, {0.5, 20}, {1, 20}, {7, 20},
      {kNaN, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.loss);
    EXPECT_NEAR(RX::lossFactor(c.loss), c.factor, 1e-9);
    // The tolerance above would let a value just over 20 pass, so the ceiling is checked exactly.
    EXPECT_LE(RX::lossFactor(c.loss), 20.0);
    EXPECT_NEAR(RX::lossPaddingMs(10, c.loss), 10 * c.factor, 1e-8);
    EXPECT_EQ(RX::lossPaddingMs(-5, c.loss), 0);
  }
}

}  // namespace
}  // namespace ardvex
