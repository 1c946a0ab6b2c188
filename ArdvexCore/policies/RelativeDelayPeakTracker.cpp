/*
 * Holds a decaying delay peak and exposes it only while spikes are frequent. Each observe() ages
 * the peak, raises it to the new delay, records a spike if the delay passes the threshold, then
 * recomputes the contribution from the ring of spike times.
 */
#include "ArdvexCore/policies/RelativeDelayPeakTracker.h"

#include <algorithm>
#include <cmath>

namespace ardvex {

namespace {
// std::max keeps a NaN first argument; every floor here must win over NaN.
double atLeast(double value, double floor) { return value > floor ? value : floor; }
}  // namespace

RelativeDelayPeakTracker::RelativeDelayPeakTracker(double decayHalfLifeSeconds, double spikeFactor,
                                                   double spikeFloorSeconds, int64_t peakModeSpikeCount,
                                                   double spikeWindowSeconds)
    : halfLifeSeconds_(atLeast(decayHalfLifeSeconds, kMinHalfLifeSeconds)),
      spikeFactor_(atLeast(spikeFactor, kMinSpikeFactor)),
      spikeFloorSeconds_(atLeast(spikeFloorSeconds, 0)),
      spikeWindowSeconds_(atLeast(spikeWindowSeconds, kMinSpikeWindowSeconds)),
      spikeTimes_(static_cast<size_t>(std::max(peakModeSpikeCount, kMinSpikeCount)), 0.0) {}

void RelativeDelayPeakTracker::reset() {
  peakSeconds_ = 0;
  lastUpdate_.reset();
  std::fill(spikeTimes_.begin(), spikeTimes_.end(), 0.0);
  spikeWriteIndex_ = 0;
  spikeRingFilled_ = false;
  contributionSeconds_ = 0;
}

void RelativeDelayPeakTracker::observe(double delay, double baseline, double now) {
  // Decays only when time moves forward: an earlier now would make the exponent positive and grow
  // the peak. With a 2 s half-life, 0.4 becomes 0.2 after 2 s.
  if (lastUpdate_ && *lastUpdate_ < now) peakSeconds_ *= std::exp2(-(now - *lastUpdate_) / halfLifeSeconds_);
  lastUpdate_ = now;

  const double d = atLeast(delay, 0);  // a not-a-number delay counts as 0
  peakSeconds_ = std::max(peakSeconds_, d);

  // A not-a-number baseline leaves the spike floor as the threshold, since std::max then keeps its
  // first argument.
  const double threshold = std::max(spikeFloorSeconds_, baseline * spikeFactor_);
  if (threshold < d) {
    spikeTimes_[spikeWriteIndex_] = now;
    spikeWriteIndex_ = (spikeWriteIndex_ + 1) % spikeTimes_.size();
    // Until the first wrap, unused slots still hold 0.0, which must not pass for spike times.
    if (spikeWriteIndex_ == 0) spikeRingFilled_ = true;
  }

  // The slot at the write index holds the oldest of the remembered spikes.
  const bool peakMode = spikeRingFilled_ && now - spikeTimes_[spikeWriteIndex_] <= spikeWindowSeconds_;
  contributionSeconds_ = peakMode ? peakSeconds_ : 0;
}

}  // namespace ardvex
