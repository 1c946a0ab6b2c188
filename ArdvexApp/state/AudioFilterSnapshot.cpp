#include "ArdvexApp/state/AudioFilterSnapshot.h"

#include <algorithm>

namespace ardvex::app {

AudioFilterSnapshot::AudioFilterSnapshot(std::vector<uint32_t> accepted,
                                         std::vector<std::pair<uint32_t, std::string>> refused)
    : accepted_(std::move(accepted)), refused_(std::move(refused)) {
  std::sort(accepted_.begin(), accepted_.end());
  accepted_.erase(std::unique(accepted_.begin(), accepted_.end()), accepted_.end());
  std::sort(refused_.begin(), refused_.end());
}

bool AudioFilterSnapshot::accepts(uint32_t streamID) const {
  return std::binary_search(accepted_.begin(), accepted_.end(), streamID);
}

bool AudioFilterSnapshot::refuses(uint32_t streamID, std::string_view endpointKey) const {
  auto it = std::lower_bound(refused_.begin(), refused_.end(), streamID,
                             [](const auto& entry, uint32_t id) { return entry.first < id; });
  for (; it != refused_.end() && it->first == streamID; ++it) {
    if (it->second == endpointKey) return true;
  }
  return false;
}

const AudioFilterSnapshot& AudioFilterSnapshot::empty() {
  static const auto* const snapshot = new AudioFilterSnapshot();
  return *snapshot;
}

}  // namespace ardvex::app
