#pragma once

#include <cstdint>
#include <optional>
#include <vector>

namespace ardvex {

// Follows the peak of relative delays with an exponential decay given as a
// half-life, counts delay spikes, and reports the peak as a contribution only
// while spikes come often enough: peakModeSpikeCount spikes within
// spikeWindowSeconds. The spike ring is allocated by the constructor, so
// observe() never allocates. A plain value; its owner serialises access. All
// times in seconds.
class RelativeDelayPeakTracker {
 public:
  static constexpr double kMinHalfLifeSeconds = 0.5;
  static constexpr double kMinSpikeFactor = 1;
  static constexpr int64_t kMinSpikeCount = 2;
  static constexpr double kMinSpikeWindowSeconds = 1;

  // Each value is raised to its floor; a negative or not-a-number spike floor
  // becomes 0.
  RelativeDelayPeakTracker(double decayHalfLifeSeconds, double spikeFactor, double spikeFloorSeconds,
                           int64_t peakModeSpikeCount, double spikeWindowSeconds);

  // A spike is a delay above max(spikeFloorSeconds, baseline x spikeFactor).
  // Called on the packet-ingress path.
  void observe(double delay, double baseline, double now);
  void reset();

  // The peak while spikes come often enough, else 0; set by observe().
  double contributionSeconds() const { return contributionSeconds_; }
  double peakSeconds() const { return peakSeconds_; }
  std::optional<double> lastUpdate() const { return lastUpdate_; }
  double decayHalfLifeSeconds() const { return halfLifeSeconds_; }
  double spikeFactor() const { return spikeFactor_; }
  double spikeFloorSeconds() const { return spikeFloorSeconds_; }
  int64_t peakModeSpikeCount() const { return static_cast<int64_t>(spikeTimes_.size()); }
  double spikeWindowSeconds() const { return spikeWindowSeconds_; }
  const std::vector<double>& spikeTimes() const { return spikeTimes_; }
  int64_t spikeWriteIndex() const { return static_cast<int64_t>(spikeWriteIndex_); }
  bool spikeRingFilled() const { return spikeRingFilled_; }

  friend bool operator==(const RelativeDelayPeakTracker&, const RelativeDelayPeakTracker&) = default;

 private:
  double halfLifeSeconds_;
  double spikeFactor_;
  double spikeFloorSeconds_;
  double spikeWindowSeconds_;
  double peakSeconds_ = 0;
  std::optional<double> lastUpdate_;
  std::vector<double> spikeTimes_;  // the last peakModeSpikeCount spike times
  size_t spikeWriteIndex_ = 0;
  bool spikeRingFilled_ = false;
  double contributionSeconds_ = 0;
};

}  // namespace ardvex
