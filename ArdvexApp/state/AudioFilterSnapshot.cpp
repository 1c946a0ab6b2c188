#include "ArdvexApp/state/AudioFilterSnapshot.h"

#include <algorithm>

namespace ardvex::app {

namespace {

bool holds(const AudioFilterSnapshot::StreamEndpoints& pairs, uint32_t streamID, std::string_view endpointKey) {
  auto it = std::lower_bound(pairs.begin(), pairs.end(), streamID,
                             [](const auto& entry, uint32_t id) { return entry.first < id; });
  for (; it != pairs.end() && it->first == streamID; ++it) {
    if (it->second == endpointKey) return true;
  }
  return false;
}

}  // namespace

AudioFilterSnapshot::AudioFilterSnapshot(std::vector<uint32_t> accepted, StreamEndpoints refused, StreamEndpoints levels)
    : accepted_(std::move(accepted)), refused_(std::move(refused)), levels_(std::move(levels)) {
  std::sort(accepted_.begin(), accepted_.end());
  accepted_.erase(std::unique(accepted_.begin(), accepted_.end()), accepted_.end());
  std::sort(refused_.begin(), refused_.end());
  std::sort(levels_.begin(), levels_.end());
}

bool AudioFilterSnapshot::accepts(uint32_t streamID) const {
  return std::binary_search(accepted_.begin(), accepted_.end(), streamID);
}

bool AudioFilterSnapshot::refuses(uint32_t streamID, std::string_view endpointKey) const {
  return holds(refused_, streamID, endpointKey);
}

bool AudioFilterSnapshot::acceptsLevelFrom(uint32_t streamID, std::string_view endpointKey) const {
  return accepts(streamID) && holds(levels_, streamID, endpointKey);
}

const AudioFilterSnapshot& AudioFilterSnapshot::empty() {
  static const auto* const snapshot = new AudioFilterSnapshot();
  return *snapshot;
}

}  // namespace ardvex::app
