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

void NativeTrafficCounters::moveInto(NativeTrafficCounters& drained) {
  drained.txBytes = std::exchange(txBytes, 0);
  drained.rxBytes = std::exchange(rxBytes, 0);
  drained.audioTxBytes = std::exchange(audioTxBytes, 0);
  drained.audioRxBytes = std::exchange(audioRxBytes, 0);
  txBytesByEndpoint.swap(drained.txBytesByEndpoint);
  rxBytesByEndpoint.swap(drained.rxBytesByEndpoint);
  audioTxBytesByEndpoint.swap(drained.audioTxBytesByEndpoint);
  audioRxBytesByEndpoint.swap(drained.audioRxBytesByEndpoint);
}

void NativeTrafficCounters::clear() {
  zeroTotals();
  txBytesByEndpoint.clear();
  rxBytesByEndpoint.clear();
  audioTxBytesByEndpoint.clear();
  audioRxBytesByEndpoint.clear();
}

NativeTransportMetrics NativeTrafficCounters::metrics() const {
  NativeTransportMetrics result;
  result.txMbps = megabits(txBytes);
  result.rxMbps = megabits(rxBytes);
  result.audioTxMbps = megabits(audioTxBytes);
  result.audioRxMbps = megabits(audioRxBytes);
  for (const auto& [key, bytes] : txBytesByEndpoint) result.endpoints[key].txMbps = megabits(bytes);
  for (const auto& [key, bytes] : rxBytesByEndpoint) result.endpoints[key].rxMbps = megabits(bytes);
  for (const auto& [key, bytes] : audioTxBytesByEndpoint) result.endpoints[key].audioTxMbps = megabits(bytes);
  for (const auto& [key, bytes] : audioRxBytesByEndpoint) result.endpoints[key].audioRxMbps = megabits(bytes);
  return result;
}

}  // namespace ardvex::transport
