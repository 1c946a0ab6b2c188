#include "ArdvexCore/policies/ArdvexASRCControlPolicy.h"

#include <gtest/gtest.h>

namespace ardvex {
namespace {

namespace ASRC = ArdvexASRCControlPolicy;

TEST(ArdvexASRCControlPolicyTest, Step) {
  const ASRC::Gains engine = ASRC::driftCorrectionGains;
  const ASRC::Gains withDeadband{20, 2000, 0.5, 3000, 20};
  struct Case {
    const char* name;
    ASRC::Gains gains;
    double error, ratio, integral;
    double expectedPpm, expectedIntegral;
  } cases[] = {
      // I' 20, target 2020, slew-limited to 20 ppm: saturated, integral held.
      {"first step", engine, 1, 1.0, 0, 20, 0},
      // Within the deadband: target is the integral alone (105), still slew-limited.
      {"deadband", withDeadband, 0.25, 1.0, 100, 20, 100},
      // Small move to the integral: not saturated, integral kept as updated.
      {"settles on integral", engine, 0, 1.00001, 15, 15, 15},
      // Output far above target: slewing down while the integral grows is not windup.
      {"integral opposes slew", withDeadband, 0.01, 1.002, 0, 1980, 0.2},
      // Integral capped at 3000 and growing toward the limit: held.
      {"upper limit", engine, 10, 1.0029, 2990, 2920, 2990},
      // Large negative error: integral clamps to -2000, target to -3000; held.
      {"lower limit", engine, -100, 1.0, 0, -20, 0},
      // Output beyond the limit is brought back inside it.
      {"output clamped", engine, 0, 1.01, 3000, 3000, 3000},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const ASRC::Output out = ASRC::step(c.gains, c.error, c.ratio, c.integral);
    EXPECT_NEAR((out.ratio - 1.0) * 1e6, c.expectedPpm, 1e-6);
    EXPECT_NEAR(out.integralPpm, c.expectedIntegral, 1e-9);
  }
  EXPECT_EQ(ASRC::step(engine, 1, 1.0, 0), (ASRC::Output{1.00002, 0}));
}

TEST(ArdvexASRCControlPolicyTest, ConvergesWithoutOvershootingLimits) {
  // A constant error of one block never goes away: the ratio climbs by at most
  // 20 ppm a tick and settles at the 3000 ppm limit without passing it. Once
  // the output sits at the limit, anti-windup holds the integral near
  // 3000 - 2000 (the proportional term) instead of letting it run to 3000.
  double ratio = 1.0;
  double integral = 0;
  for (int tick = 0; tick < 400; ++tick) {
    const auto out = ASRC::step(ASRC::driftCorrectionGains, 1, ratio, integral);
    const double stepPpm = (out.ratio - ratio) * 1e6;
    ASSERT_LE(stepPpm, 20 + 1e-6) << tick;
    ASSERT_GE(stepPpm, -1e-6) << tick;
    ASSERT_LE(out.ratio, 1.003 + 1e-12) << tick;
    ratio = out.ratio;
    integral = out.integralPpm;
  }
  EXPECT_NEAR((ratio - 1.0) * 1e6, 3000, 1e-3);
  EXPECT_GE(integral, 960);
  EXPECT_LE(integral, 1000);
}

}  // namespace
}  // namespace ardvex
