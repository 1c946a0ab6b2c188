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
// The level (stream ID, endpoint key) pairs are where each stream's row is
// reached: a peer's level message counts only from there, since a level
// keeps its row alive and drives its meters. The peer hosts are the
// addresses of the configured peers (rows' hosts, learned endpoints and
// name-matching candidates): their control messages have a share of the
// GUI thread's hop that no one else's can fill.
class AudioFilterSnapshot {
 public:
  using StreamEndpoints = std::vector<std::pair<uint32_t, std::string>>;

  AudioFilterSnapshot() = default;
  explicit AudioFilterSnapshot(std::vector<uint32_t> acceptedIncomingStreamIDs, StreamEndpoints refusedEndpoints = {},
                               StreamEndpoints levelEndpoints = {}, std::vector<std::string> peerHosts = {});

  // Any thread.
  bool accepts(uint32_t streamID) const;
  bool refuses(uint32_t streamID, std::string_view endpointKey) const;
  // The stream is accepted and `endpointKey` is one of its row's endpoints.
  bool acceptsLevelFrom(uint32_t streamID, std::string_view endpointKey) const;
  // The endpoint key's host ("host:port", "[v6]:port") is a peer host.
  bool isPeerHost(std::string_view endpointKey) const;
  std::span<const uint32_t> acceptedIncomingStreamIDs() const { return accepted_; }

  // The snapshot that accepts nothing: made once, never freed.
  static const AudioFilterSnapshot& empty();

 private:
  std::vector<uint32_t> accepted_;  // sorted, unique
  StreamEndpoints refused_;  // sorted
  StreamEndpoints levels_;   // sorted
  std::vector<std::string> peerHosts_;  // sorted
};

}  // namespace ardvex::app
