#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace ardvex::app {

// The stream IDs whose audio and levels the receive thread lets through,
// immutable once built. Lookups allocate nothing: the IDs are kept sorted.
// The refused (stream ID, endpoint key) pairs are the endpoints a stream
// was refused to move to: the receive thread drops what they send of it.
class AudioFilterSnapshot {
 public:
  AudioFilterSnapshot() = default;
  explicit AudioFilterSnapshot(std::vector<uint32_t> acceptedIncomingStreamIDs,
                               std::vector<std::pair<uint32_t, std::string>> refusedEndpoints = {});

  // Any thread.
  bool accepts(uint32_t streamID) const;
  bool refuses(uint32_t streamID, std::string_view endpointKey) const;
  std::span<const uint32_t> acceptedIncomingStreamIDs() const { return accepted_; }

  // The snapshot that accepts nothing: made once, never freed.
  static const AudioFilterSnapshot& empty();

 private:
  std::vector<uint32_t> accepted_;  // sorted, unique
  std::vector<std::pair<uint32_t, std::string>> refused_;  // sorted
};

}  // namespace ardvex::app
