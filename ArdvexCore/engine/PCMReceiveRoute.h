#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>

namespace ardvex::engine {

// One receive crosspoint: channel `receiveChannel` (1-based) of stream
// `streamID` mixed into a local output channel at `gain`. The routing as a
// whole is a list per output channel. A plain value.
struct PCMReceiveRoute {
  // Absent on routes made from a legacy receive map; such a route never
  // activates a stream.
  std::optional<uint32_t> streamID;
  int64_t receiveChannel = 0;
  float gain = 1.0f;
  bool syncEnabled = true;

  // Memberwise; gains by ==, so -0.0 equals +0.0.
  friend bool operator==(const PCMReceiveRoute&, const PCMReceiveRoute&) = default;

  // Lexicographic over (streamID, absent read as 0; receiveChannel; gain;
  // syncEnabled, false first): the order route lists are sorted in.
  static bool canonicalOrder(const PCMReceiveRoute& a, const PCMReceiveRoute& b);
};

// Feeds a presence byte (then the stream ID), the receive channel, the gain's
// bits with both zeros as 0, and the sync flag; consistent with ==.
struct PCMReceiveRouteHash {
  size_t operator()(const PCMReceiveRoute& route) const noexcept;
};

}  // namespace ardvex::engine
