/*
 * Turns each datagram's build time and header millisecond into a departure time, and smooths how
 * much the transit to arrival changes from one kept sample to the next. Every kept sample becomes
 * the baseline for the following one. Reading the interval peak restarts the peak alone, while a
 * reset also drops the baseline and the average.
 */
#include "ArdvexCore/engine/TransitJitterTracker.h"

#include <algorithm>
#include <cmath>

#include "ArdvexCore/wire/NativeClock.h"

namespace ardvex::engine {

double TransitJitterTracker::departureSeconds(double builtSeconds, uint64_t headerMillis) {
  if (!std::isfinite(builtSeconds) || headerMillis == 0) return builtSeconds;
  // The same rounding the sender gave its build's millisecond.
  if (headerMillis <= wire::NativeClock::millisFromSeconds(builtSeconds)) return builtSeconds;
  // Header 5007 for a build at 5.001 s gives 5.0075 s.
  const double departed = (static_cast<double>(headerMillis) + 0.5) / 1000.0;
  if (departed - builtSeconds > kLongestWaitSeconds) return builtSeconds;
  return std::max(builtSeconds, departed);
}

double TransitJitterTracker::earliestDepartureSeconds(double builtSeconds, uint64_t headerMillis) {
  if (!std::isfinite(builtSeconds) || headerMillis == 0) return builtSeconds;
  const double millisecond = static_cast<double>(headerMillis) / 1000.0;
  if (millisecond - builtSeconds > kLongestWaitSeconds) return builtSeconds;
  return std::max(builtSeconds, millisecond);
}

void TransitJitterTracker::observe(uint32_t sequence, double builtSeconds, uint64_t headerMillis,
                                   double arrivalSeconds) {
  if (last_ && last_->sequence == sequence) return;
  const Sample sample{sequence, departureSeconds(builtSeconds, headerMillis), arrivalSeconds};
  // A peer's timestamp that is no number is no sample, and no baseline for
  // the next one.
  if (!std::isfinite(sample.departure) || !std::isfinite(sample.arrival)) return;
  if (last_) {
    const double a = std::fabs((sample.arrival - last_->arrival) - (sample.departure - last_->departure));
    // An average of exactly 0 takes the new difference whole. After that, 4 ms against an average
    // of 2 ms adds 2/16 and gives 2.125 ms.
    emaSeconds_ = emaSeconds_ == 0 ? a : emaSeconds_ + (a - emaSeconds_) / 16.0;
    intervalMaxSeconds_ = std::max(intervalMaxSeconds_, emaSeconds_);
  }
  last_ = sample;
}

double TransitJitterTracker::takeIntervalPeakSeconds() {
  // The average counts as well, because no sample may have arrived since the peak was last
  // cleared.
  const double peak = std::max(intervalMaxSeconds_, emaSeconds_);
  intervalMaxSeconds_ = 0;
  return peak;
}

void TransitJitterTracker::reset() {
  last_.reset();
  emaSeconds_ = intervalMaxSeconds_ = 0;
}

}  // namespace ardvex::engine
