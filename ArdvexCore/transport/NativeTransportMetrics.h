#pragma once

#include <cstdint>
#include <string>
#include <unordered_map>

namespace ardvex::transport {

// Megabits moved during one metrics interval (bytes × 8 / 1000000, not
// divided by the interval's measured length), for one endpoint.
struct NativeEndpointMetrics {
  double txMbps = 0;
  double rxMbps = 0;
  double audioTxMbps = 0;
  double audioRxMbps = 0;
};

// The same four figures over all traffic, and per endpoint key.
struct NativeTransportMetrics {
  double txMbps = 0;
  double rxMbps = 0;
  double audioTxMbps = 0;
  double audioRxMbps = 0;
  std::unordered_map<std::string, NativeEndpointMetrics> endpoints;
};

// The byte counters behind one report: four totals and four per-endpoint
// maps (a missing entry counts as 0). Not synchronised: the transport keeps
// the live counters under its receive-state lock.
class NativeTrafficCounters {
 public:
  int64_t txBytes = 0;
  int64_t rxBytes = 0;
  int64_t audioTxBytes = 0;
  int64_t audioRxBytes = 0;
  std::unordered_map<std::string, int64_t> txBytesByEndpoint;
  std::unordered_map<std::string, int64_t> rxBytesByEndpoint;
  std::unordered_map<std::string, int64_t> audioTxBytesByEndpoint;
  std::unordered_map<std::string, int64_t> audioRxBytesByEndpoint;

  // The counters add to an endpoint's entry in place; only an endpoint's
  // first bytes of an interval insert (and may allocate).
  void addReceived(const std::string& key, int64_t bytes);
  void addSent(const std::string& key, int64_t bytes);
  void addAudioReceived(const std::string* key, int64_t bytes);
  void addAudioSent(const std::string& key, int64_t bytes);

  void zeroTotals();

  // Drops the endpoint's entries from the four maps (its bytes stay in the
  // totals): for sources forgotten before the next report.
  void forget(const std::string& key);

  // Moves everything counted so far into `drained` (which must be empty, as
  // clear() leaves it) and leaves these counters at zero, holding the
  // emptied storage of `drained`. Swaps, so neither allocates nor frees:
  // safe inside a short lock.
  void moveInto(NativeTrafficCounters& drained);

  // Zeroes everything, keeping the maps' storage.
  void clear();

  // bytes × 8 / 1000000 for the totals and for every key present in any map.
  NativeTransportMetrics metrics() const;

  static double megabits(int64_t bytes) { return static_cast<double>(bytes) * 8.0 / 1000000.0; }
};

}  // namespace ardvex::transport
