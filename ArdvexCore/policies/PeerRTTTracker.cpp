/*
 * Keeps a smoothed round-trip time and jitter for each endpoint key, fed by one sample at a time.
 * A sample passes a range check, then either creates the peer's record or goes through the outlier
 * gate before it is blended in. The readers copy values out under the same lock, so no reference
 * into the map escapes.
 */
#include "ArdvexCore/policies/PeerRTTTracker.h"

#include <algorithm>
#include <cassert>
#include <cmath>

namespace ardvex {

PeerRTTTracker::PeerRTTTracker(double alpha, double beta) : alpha_(alpha), beta_(beta) {
  assert(alpha > 0 && alpha <= 1);
  assert(beta > 0 && beta <= 1);
}

void PeerRTTTracker::update(std::string_view endpointKey, double s) {
  // Rejects negatives, NaN and both infinities before taking the lock.
  if (!(s >= 0 && s <= maxSampleSeconds)) return;

  std::lock_guard guard(lock_);
  auto it = peers_.find(endpointKey);
  if (it == peers_.end()) {
    // The first sample has no estimate to be compared with, so it skips the outlier gate.
    Peer& peer = peers_.emplace(std::string(endpointKey), Peer{}).first->second;
    peer.srtt = s;
    peer.jitter = s * 0.5;
    peer.sampleCount = 1;
    return;
  }

  Peer& peer = it->second;
  const double r = peer.srtt;
  // The floor keeps very short paths from rejecting ordinary variation: at an SRTT of 5 ms the
  // limit is 40 ms, not 20 ms; at 20 ms it is 80 ms.
  if (s > std::max(outlierFactor * r, outlierFloorSeconds)) {
    // A single late probe reply is usually a stall on one side, not a new
    // path; only a run of them moves the estimate.
    peer.consecutiveOutliers += 1;
    if (peer.consecutiveOutliers < outlierAcceptCount) return;
  }
  peer.consecutiveOutliers = 0;
  const double deviation = std::fabs(r - s);
  // Jitter is measured against the SRTT from before this sample. With default gains, SRTT 20 ms,
  // jitter 10 ms and a 60 ms sample, jitter becomes 17.5 ms and SRTT 25 ms.
  peer.jitter = beta_ * deviation + (1 - beta_) * peer.jitter;
  peer.srtt = alpha_ * s + (1 - alpha_) * r;
  peer.sampleCount += 1;
}

std::optional<double> PeerRTTTracker::srtt(std::string_view endpointKey) const { return stats(endpointKey).srtt; }

std::optional<double> PeerRTTTracker::jitter(std::string_view endpointKey) const { return stats(endpointKey).jitter; }

// Both values are read under one lock, so they belong to the same sample.
PeerRTTTracker::Stats PeerRTTTracker::stats(std::string_view endpointKey) const {
  std::lock_guard guard(lock_);
  const auto it = peers_.find(endpointKey);
  if (it == peers_.end()) return {};
  return {it->second.srtt, it->second.jitter};
}

int64_t PeerRTTTracker::sampleCount(std::string_view endpointKey) const {
  std::lock_guard guard(lock_);
  const auto it = peers_.find(endpointKey);
  return it == peers_.end() ? 0 : it->second.sampleCount;
}

void PeerRTTTracker::forget(std::string_view endpointKey) {
  std::lock_guard guard(lock_);
  const auto it = peers_.find(endpointKey);
  if (it != peers_.end()) peers_.erase(it);
}

void PeerRTTTracker::reset() {
  std::lock_guard guard(lock_);
  peers_.clear();
}

std::map<std::string, double, std::less<>> PeerRTTTracker::snapshot() const {
  std::lock_guard guard(lock_);
  std::map<std::string, double, std::less<>> copy;
  for (const auto& [key, peer] : peers_) copy.emplace(key, peer.srtt);
  return copy;
}

}  // namespace ardvex
