/*
 * Keeps a fading histogram of arrival lateness and reads the recurring lateness from it. hold
 * gathers arrivals, merging bursts and backlogs into single entries; commitHeld passes the entries
 * to observe, which bins them; covering scans the bins from the latest down.
 */
#include "ArdvexCore/policies/LatenessDistribution.h"

#include <algorithm>
#include <cmath>

namespace ardvex {

void LatenessDistribution::observe(double latenessSeconds) noexcept {
  // The negated test sends NaN to 0 too, which keeps the cast to int defined.
  if (!(latenessSeconds >= 0)) latenessSeconds = 0;
  const double bin = std::floor(latenessSeconds / kBinSeconds);
  const int i = bin >= kBins - 1 ? kBins - 1 : static_cast<int>(bin);
  bins_[static_cast<size_t>(i)] += 1.0f;
  total_ += 1.0;
}

void LatenessDistribution::hold(double latenessSeconds, double arrivalSeconds) noexcept {
  const bool backlogged = latenessSeconds > recurring_ + kBacklogSeconds;
  // Arrival minus lateness is the due time: with a backlog begun at 10.000 s, an arrival at 10.005
  // s that is 130 ms late was due at 9.875 s and joins it.
  if (backlogged && arrivalSeconds - latenessSeconds < backlogStart_) {
    lastArrival_ = arrivalSeconds;
    if (backlogEntry_ >= 0) {
      double& latest = heldLateness_[static_cast<size_t>(backlogEntry_)];
      latest = std::max(latest, latenessSeconds);
    }
    return;
  }
  const bool together = arrivalSeconds - lastArrival_ < kBurstSeconds;
  lastArrival_ = arrivalSeconds;
  int entry = -1;
  if (together && held_ > 0) {
    double& latest = heldLateness_[static_cast<size_t>(held_ - 1)];
    latest = std::max(latest, latenessSeconds);
    entry = held_ - 1;
  } else if (!together) {
    if (held_ == kHeld) commitHeld();
    heldLateness_[static_cast<size_t>(held_++)] = latenessSeconds;
    entry = held_ - 1;
  }
  // Otherwise its burst's first was committed or dropped already.
  if (backlogged) {
    backlogStart_ = arrivalSeconds;
    backlogEntry_ = entry;
  }
}

void LatenessDistribution::commitHeld() noexcept {
  for (int i = 0; i < held_; ++i) observe(heldLateness_[static_cast<size_t>(i)]);
  held_ = 0;
  backlogEntry_ = -1;
}

void LatenessDistribution::fade(double seconds) noexcept {
  if (!(seconds > 0)) return;
  const double keep = std::exp(-seconds / kForgetSeconds);
  double total = 0;
  for (float& b : bins_) {
    // Below a thousandth of an arrival a bin is no one's evidence; kept,
    // it would never reach zero and denormals would slow every fade.
    b = b * static_cast<float>(keep) < 1e-3f ? 0.0f : b * static_cast<float>(keep);
    total += b;
  }
  // Summed afresh from the bins, so the total also loses what was zeroed.
  total_ = total;
}

double LatenessDistribution::covering(double weight) const noexcept {
  double above = 0;
  for (int i = kBins - 1; i >= 0; --i) {
    above += bins_[static_cast<size_t>(i)];
    // With weight 3, and 2 in each of bins 9 and 8, the sum passes 3 at bin 8, giving 9 * 0.25 =
    // 2.25 ms.
    if (above > weight) return static_cast<double>(i + 1) * kBinSeconds;
  }
  return 0.0;
}

void LatenessDistribution::reset() noexcept {
  bins_.fill(0.0f);
  total_ = 0;
  held_ = 0;
  lastArrival_ = -1e300;
  recurring_ = 1e300;
  backlogStart_ = -1e300;
  backlogEntry_ = -1;
}

}  // namespace ardvex
