/*
 * Turns measured jitter and loss into buffer sizes and padding. targetBufferMs supplies the target
 * that recommendedBufferMs and bufferCoversJitter share, while lossPaddingMs scales jitter by
 * lossFactor.
 */
#include "ArdvexCore/policies/ArdvexRXBudgetPolicy.h"

#include <algorithm>

#include "ArdvexCore/policies/ArdvexCodecPolicy.h"

namespace ardvex::ArdvexRXBudgetPolicy {
namespace {
constexpr double kLossFactorFloor = 4.0;
constexpr double kLossFactorCap = 20.0;
constexpr double kLossFactorSlope = 53.333333333333336;  // 16 / 0.3
}  // namespace

double targetBufferMs(double jitterMs) {
  const double scaled = jitterMultiplier * jitterMs;
  // Jitter of 20 ms scales to 30 and is raised to 40; 40 ms gives 60. NaN fails the comparisons
  // and gets the floor.
  return jitterMs >= 0 && scaled >= targetFloorMs ? scaled : targetFloorMs;
}

double recommendedBufferMs(double jitterMs) {
  const double target = targetBufferMs(jitterMs);
  const auto& options = ArdvexCodecPolicy::receiveBufferOptionsMs;
  // Yields the smallest sufficient option only while the list is in ascending order; the fallback
  // to back() relies on that too.
  const auto found = std::find_if(options.begin(), options.end(), [target](double option) { return option >= target; });
  return found != options.end() ? *found : options.back();
}

bool bufferCoversJitter(double bufferMs, double jitterMs) { return targetBufferMs(jitterMs) <= bufferMs; }

double excessLatencyThresholdMs(double bufferMs) { return std::max(bufferMs, 0.0) + excessLatencyMarginMs; }

double clampUnit(double x) { return std::clamp(x, 0.0, 1.0); }

double lossFactor(double lossFraction) {
  const double loss = std::min(lossFraction, 1.0);
  // Negated so that NaN, which min passes through from its first argument, also returns 0.
  if (!(loss > lossPaddingThresholdFraction)) return 0.0;
  // A loss of 0.151 gives 4 + 0.15 x 53.33 = 12, so 50 ms of jitter is padded by 600 ms.
  return std::min(kLossFactorFloor + (loss - lossPaddingThresholdFraction) * kLossFactorSlope, kLossFactorCap);
}

double lossPaddingMs(double jitterMs, double lossFraction) {
  return std::max(jitterMs, 0.0) * lossFactor(lossFraction);
}

}  // namespace ardvex::ArdvexRXBudgetPolicy
