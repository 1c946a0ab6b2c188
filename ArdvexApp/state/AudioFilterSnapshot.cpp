/*
 * Answers membership questions about streams, endpoints and hosts by binary search. The
 * constructor sorts every list once, and the lookups rely on that order.
 */
#include "ArdvexApp/state/AudioFilterSnapshot.h"

#include <algorithm>
#include <functional>

namespace ardvex::app {

namespace {

bool holds(const AudioFilterSnapshot::StreamEndpoints& pairs, uint32_t streamID, std::string_view endpointKey) {
  // Pairs sort by ID first, so this lands on the stream's first entry: for ID 5 in (5,a), (5,b),
  // (9,c) the loop checks a and b and stops at 9.
  auto it = std::lower_bound(pairs.begin(), pairs.end(), streamID,
                             [](const auto& entry, uint32_t id) { return entry.first < id; });
  for (; it != pairs.end() && it->first == streamID; ++it) {
    if (it->second == endpointKey) return true;
  }
  return false;
}

}  // namespace

AudioFilterSnapshot::AudioFilterSnapshot(std::vector<uint32_t> accepted, StreamEndpoints refused, StreamEndpoints levels,
                                         std::vector<std::string> peerHosts)
    : accepted_(std::move(accepted)),
      refused_(std::move(refused)),
      levels_(std::move(levels)),
      peerHosts_(std::move(peerHosts)) {
  std::sort(accepted_.begin(), accepted_.end());
  // unique() drops only adjacent repeats, so it needs the sort first: 7, 3, 7 becomes 3, 7.
  accepted_.erase(std::unique(accepted_.begin(), accepted_.end()), accepted_.end());
  std::sort(refused_.begin(), refused_.end());
  std::sort(levels_.begin(), levels_.end());
  std::sort(peerHosts_.begin(), peerHosts_.end());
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

bool AudioFilterSnapshot::isPeerHost(std::string_view endpointKey) const {
  std::string_view host = endpointKey;
  if (host.starts_with('[')) {
    const size_t close = host.find(']');
    if (close == std::string_view::npos) return false;
    host = host.substr(1, close - 1);
  } else if (const size_t colon = host.rfind(':'); colon != std::string_view::npos) {
    host = host.substr(0, colon);
  }
  return std::binary_search(peerHosts_.begin(), peerHosts_.end(), host, std::less<>());
}

const AudioFilterSnapshot& AudioFilterSnapshot::empty() {
  // Left allocated, so a thread still reading during program exit finds it valid.
  static const auto* const snapshot = new AudioFilterSnapshot();
  return *snapshot;
}

}  // namespace ardvex::app
