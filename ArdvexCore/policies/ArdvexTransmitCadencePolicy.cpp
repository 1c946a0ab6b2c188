/*
 * Computes packet intervals and rates, and the steps by which an interval rises to its target.
 * Ticks come from the send bucket an interval falls into, while ramping compares raw intervals
 * with a fixed list of steps. Divisors have lower bounds, so zero or negative input cannot divide
 * by zero.
 */
#include "ArdvexCore/policies/ArdvexTransmitCadencePolicy.h"

#include <algorithm>

#include "ArdvexCore/policies/ArdvexTransmitSendBucketName.h"
#include "ArdvexCore/policies/Rounding.h"

namespace ardvex::ArdvexTransmitCadencePolicy {

double packetIntervalMs(int64_t frameCount, int64_t sampleRate) {
  return static_cast<double>(std::max<int64_t>(frameCount, 1)) * 1000.0 /
         static_cast<double>(std::max<int64_t>(sampleRate, 1));
}

// The ardvex:: qualifier is needed because the parameter hides the function of the same name.
double snappedIntervalMs(double intervalMs) { return ardvex::intervalMs(bucket(intervalMs)); }

int64_t packetsPerTick(double intervalMs) {
  // 128 frames at 48000 Hz last about 2.67 ms and fall into the 5 ms bucket: 5 / 2.67 rounds to 2
  // packets. Above 20 ms the ratio drops below 1, and the minimum still sends one.
  return std::max<int64_t>(
      roundHalfAwayFromZero(snappedIntervalMs(intervalMs) / std::max(intervalMs, minimumIntervalMs)), 1);
}

int64_t packetsPerSecond(double intervalMs) {
  return std::max<int64_t>(roundHalfAwayFromZero(1000.0 / std::max(intervalMs, minimumIntervalMs)), 1);
}

}  // namespace ardvex::ArdvexTransmitCadencePolicy

namespace ardvex::ArdvexTransmitCadenceRampPolicy {

double nextInterval(double currentMs, double targetMs) {
  if (!(currentMs + rampMarginMs < targetMs)) return targetMs;
  for (const double step : rampStepsMs) {
    // The first step beyond current wins, so 3 to 12 goes through 5 and 10; 20 overshoots, and the
    // loop ends with 12 itself.
    if (currentMs + rampMarginMs < step && step <= targetMs + rampMarginMs) return step;
  }
  return targetMs;
}

std::optional<double> nextIntermediateInterval(double currentMs, double targetMs) {
  const double next = nextInterval(currentMs, targetMs);
  // A step within the margin of the target counts as arrival, not as an intermediate stop.
  if (next < targetMs - rampMarginMs) return next;
  return std::nullopt;
}

bool hasIntermediateStep(double currentMs, double targetMs) {
  return nextIntermediateInterval(currentMs, targetMs).has_value();
}

}  // namespace ardvex::ArdvexTransmitCadenceRampPolicy

namespace ardvex::ArdvexOpusPacketCadencePolicy {

int64_t opusPacketsPerSecond(int64_t packetsPerInterval, double intervalMs) {
  return std::max<int64_t>(packetsPerInterval, 0) * ArdvexTransmitCadencePolicy::packetsPerSecond(intervalMs);
}

}  // namespace ardvex::ArdvexOpusPacketCadencePolicy
