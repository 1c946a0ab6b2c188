#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "ArdvexCore/native/RealtimeMutex.h"

namespace ardvex {

// Smoothed round-trip time and round-trip jitter per peer endpoint, in the
// manner of the TCP retransmission-timer estimator (RFC 6298 section 2):
// SRTT <- (1 - alpha) SRTT + alpha R', RTTVAR <- (1 - beta) RTTVAR +
// beta |SRTT - R'|, the first sample giving SRTT = R and RTTVAR = R / 2. An
// outlier gate ignores a sample above max(4 x SRTT, 40 ms) unless it is the
// third such sample in a row.
//
// Samples arrive on the control path; the engine reads SRTT on its
// loss-report tick and from its callers. One lock makes each operation atomic;
// none of them is meant for a realtime thread (they allocate for new keys).
class PeerRTTTracker {
 public:
  static constexpr double defaultAlpha = 0.125;
  static constexpr double defaultBeta = 0.25;
  static constexpr double outlierFactor = 4.0;
  static constexpr double outlierFloorSeconds = 0.04;
  static constexpr int64_t outlierAcceptCount = 3;
  static constexpr double maxSampleSeconds = 10.0;

  struct Stats {
    std::optional<double> srtt;
    std::optional<double> jitter;
  };

  // Both gains must lie in (0, 1].
  explicit PeerRTTTracker(double alpha = defaultAlpha, double beta = defaultBeta);
  PeerRTTTracker(const PeerRTTTracker&) = delete;
  PeerRTTTracker& operator=(const PeerRTTTracker&) = delete;

  // One round-trip sample in seconds. Only finite samples in 0 ... 10 s are
  // used; any other is ignored.
  void update(std::string_view endpointKey, double sampleSeconds);
  std::optional<double> srtt(std::string_view endpointKey) const;
  std::optional<double> jitter(std::string_view endpointKey) const;
  Stats stats(std::string_view endpointKey) const;
  // Accepted samples; dropped outliers do not count.
  int64_t sampleCount(std::string_view endpointKey) const;
  void forget(std::string_view endpointKey);
  void reset();
  // A copy of every endpoint's SRTT.
  std::map<std::string, double, std::less<>> snapshot() const;

  double alpha() const { return alpha_; }
  double beta() const { return beta_; }

 private:
  // The four per-endpoint values live in one record: they appear with the
  // first accepted sample and are forgotten together.
  struct Peer {
    double srtt = 0;
    double jitter = 0;
    int64_t sampleCount = 0;
    int64_t consecutiveOutliers = 0;
  };

  const double alpha_;
  const double beta_;
  // Priority-inheriting: realtime threads read through it.
  mutable native::RealtimeMutex lock_;
  std::map<std::string, Peer, std::less<>> peers_;
};

}  // namespace ardvex
