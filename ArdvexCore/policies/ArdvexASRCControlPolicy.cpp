/*
 * Computes the next resampling ratio in ppm, converting from and to a ratio only at the ends:
 * first the integral, then the target, then a limited move from the current ratio toward it.
 */
#include "ArdvexCore/policies/ArdvexASRCControlPolicy.h"

#include <cmath>

namespace ardvex::ArdvexASRCControlPolicy {
namespace {

constexpr double kPpm = 1000000.0;

// x limited to -limit ... limit; the lower bound is applied first.
double clampSymmetric(double x, double limit) {
  if (x <= -limit) x = -limit;
  if (x > limit) x = limit;
  return x;
}

}  // namespace

// With driftCorrectionGains, error 0.5, ratio 1 and integral 0: the integral becomes 10, the
// target 10 + 1000 = 1010, and the step limit allows 20, giving ratio 1.00002. The move was cut
// short, so the returned integral stays 0.
Output step(const Gains& gains, double errorBlocks, double currentRatio, double integralPpm) {
  const double integral = clampSymmetric(integralPpm + errorBlocks * gains.integralPpmPerBlockTick, gains.maxPpm);
  double target = integral;
  if (std::fabs(errorBlocks) > gains.deadbandBlocks) target += errorBlocks * gains.proportionalPpmPerBlock;
  target = clampSymmetric(target, gains.maxPpm);
  const double current = (currentRatio - 1.0) * kPpm;
  const double delta = target - current;
  const double next = clampSymmetric(current + clampSymmetric(delta, gains.maxPpmStepPerTick), gains.maxPpm);
  const bool saturated = std::fabs(next) >= gains.maxPpm || std::fabs(delta) > gains.maxPpmStepPerTick;
  // Only an integral change pointing the same way as the remaining move is discarded; one that
  // leads back from the limit is kept.
  const bool windsUp = saturated && (integral - integralPpm) * delta > 0;
  return {next / kPpm + 1.0, windsUp ? integralPpm : integral};
}

}  // namespace ardvex::ArdvexASRCControlPolicy
