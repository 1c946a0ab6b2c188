#pragma once

#include <cstdint>
#include <string>
#include <unordered_map>
#include <utility>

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
// maps (a missing or zero entry counts as 0). Not synchronised: the
// transport keeps the live counters under its receive-state lock.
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
  // first bytes insert (and may allocate): a drain zeroes entries rather
  // than removing them.
  void addReceived(const std::string& key, int64_t bytes);
  // The same, to an entry of rxBytesByEndpoint found before (receivedEntry),
  // which stays where it is until that map erases it.
  void addReceived(int64_t& entry, int64_t bytes) {
    rxBytes += bytes;
    entry += bytes;
  }
  int64_t& receivedEntry(const std::string& key) { return rxBytesByEndpoint[key]; }
  // The same for audio (audioReceivedEntry, audioRxBytesByEndpoint).
  void addAudioReceived(int64_t& entry, int64_t bytes) {
    audioRxBytes += bytes;
    entry += bytes;
  }
  int64_t& audioReceivedEntry(const std::string& key) { return audioRxBytesByEndpoint[key]; }
  void addSent(const std::string& key, int64_t bytes);
  void addAudioReceived(const std::string* key, int64_t bytes);
  void addAudioSent(const std::string& key, int64_t bytes);

  void zeroTotals();

  // Drops the endpoint's entries from the four maps (its bytes stay in the
  // totals): for sources forgotten before the next report.
  void forget(const std::string& key);

  // One drain, in three steps, the middle one alone under the lock that
  // guards these live counters:
  //   drained.beginDrain();                     // marks its entries stale
  //   live.drainInto(drained, known);           // under the lock
  //   drained.endDrain();                       // drops what stayed stale
  // drainInto copies every total and entry into `drained` and zeroes it here
  // in place, so the threads that count never insert again for an endpoint
  // that stays. An entry whose key `known` denies and that counted nothing
  // since the previous drain is dropped instead: entries are bounded by the
  // keys the owner knows plus those counted within one interval. `drained`
  // ends with exactly the live counters' keys, so once each key is in both,
  // a drain neither allocates nor frees.
  void beginDrain();
  template <class Known>
  void drainInto(NativeTrafficCounters& drained, const Known& known) {
    drained.txBytes = std::exchange(txBytes, 0);
    drained.rxBytes = std::exchange(rxBytes, 0);
    drained.audioTxBytes = std::exchange(audioTxBytes, 0);
    drained.audioRxBytes = std::exchange(audioRxBytes, 0);
    drainMap(txBytesByEndpoint, drained.txBytesByEndpoint, known);
    drainMap(rxBytesByEndpoint, drained.rxBytesByEndpoint, known);
    drainMap(audioTxBytesByEndpoint, drained.audioTxBytesByEndpoint, known);
    drainMap(audioRxBytesByEndpoint, drained.audioRxBytesByEndpoint, known);
  }
  void endDrain();

  // bytes × 8 / 1000000 for the totals and for every key present in any map.
  NativeTransportMetrics metrics() const;

  static double megabits(int64_t bytes) { return static_cast<double>(bytes) * 8.0 / 1000000.0; }

 private:
  using ByEndpoint = std::unordered_map<std::string, int64_t>;
  static constexpr int64_t kStale = -1;  // no byte count is negative

  template <class Known>
  static void drainMap(ByEndpoint& live, ByEndpoint& drained, const Known& known) {
    for (auto entry = live.begin(); entry != live.end();) {
      if (entry->second == 0 && !known(entry->first)) {
        entry = live.erase(entry);
        continue;
      }
      // Inserts (copying the key) only for a key new to `drained`.
      drained.try_emplace(entry->first, 0).first->second = std::exchange(entry->second, 0);
      ++entry;
    }
  }
};

}  // namespace ardvex::transport
