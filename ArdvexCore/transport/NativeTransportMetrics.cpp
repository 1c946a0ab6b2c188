/*
 * Counts bytes as running totals and per endpoint key, and turns them into megabit figures. An add
 * raises a total and, given a key, that key's entry; audio has counters of its own that the
 * general adds leave alone. For a report, the live counters are drained into a second object
 * between its beginDrain and endDrain, and metrics then reads that copy.
 */
#include "ArdvexCore/transport/NativeTransportMetrics.h"

#include <utility>

namespace ardvex::transport {

void NativeTrafficCounters::addReceived(const std::string& key, int64_t bytes) {
  rxBytes += bytes;
  rxBytesByEndpoint[key] += bytes;
}

void NativeTrafficCounters::addSent(const std::string& key, int64_t bytes) {
  txBytes += bytes;
  txBytesByEndpoint[key] += bytes;
}

// A null key raises the total alone, so the total can exceed the sum of the endpoint entries.
void NativeTrafficCounters::addAudioReceived(const std::string* key, int64_t bytes) {
  audioRxBytes += bytes;
  if (key != nullptr) audioRxBytesByEndpoint[*key] += bytes;
}

void NativeTrafficCounters::addAudioSent(const std::string& key, int64_t bytes) {
  audioTxBytes += bytes;
  audioTxBytesByEndpoint[key] += bytes;
}

void NativeTrafficCounters::zeroTotals() {
  txBytes = 0;
  rxBytes = 0;
  audioTxBytes = 0;
  audioRxBytes = 0;
}

void NativeTrafficCounters::forget(const std::string& key) {
  txBytesByEndpoint.erase(key);
  rxBytesByEndpoint.erase(key);
  audioTxBytesByEndpoint.erase(key);
  audioRxBytesByEndpoint.erase(key);
}

// drainInto overwrites the mark for each key the live counters keep, with 0 if it was idle, so
// what is still marked afterwards is a key they no longer hold.
void NativeTrafficCounters::beginDrain() {
  for (ByEndpoint* map : {&txBytesByEndpoint, &rxBytesByEndpoint, &audioTxBytesByEndpoint, &audioRxBytesByEndpoint}) {
    for (auto& entry : *map) entry.second = kStale;
  }
}

void NativeTrafficCounters::endDrain() {
  for (ByEndpoint* map : {&txBytesByEndpoint, &rxBytesByEndpoint, &audioTxBytesByEndpoint, &audioRxBytesByEndpoint}) {
    std::erase_if(*map, [](const auto& entry) { return entry.second == kStale; });
  }
}

NativeTransportMetrics NativeTrafficCounters::metrics() const {
  NativeTransportMetrics result;
  result.txMbps = megabits(txBytes);
  result.rxMbps = megabits(rxBytes);
  result.audioTxMbps = megabits(audioTxBytes);
  result.audioRxMbps = megabits(audioRxBytes);
  // Entries are kept between reports: one that counted nothing stands for
  // no traffic, as a missing one does.
  const std::pair<const ByEndpoint*, double NativeEndpointMetrics::*> figures[] = {
      {&txBytesByEndpoint, &NativeEndpointMetrics::txMbps},
      {&rxBytesByEndpoint, &NativeEndpointMetrics::rxMbps},
      {&audioTxBytesByEndpoint, &NativeEndpointMetrics::audioTxMbps},
      {&audioRxBytesByEndpoint, &NativeEndpointMetrics::audioRxMbps},
  };
  // The test comes before the endpoints lookup because operator[] would insert the key. With
  // 250000 bytes in one map alone, the endpoint gets 2.0 there and keeps 0 in its other figures.
  for (const auto& [map, figure] : figures) {
    for (const auto& [key, bytes] : *map) {
      if (bytes > 0) result.endpoints[key].*figure = megabits(bytes);
    }
  }
  return result;
}

}  // namespace ardvex::transport
