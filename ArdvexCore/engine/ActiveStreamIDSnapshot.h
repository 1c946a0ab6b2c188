#pragma once

#include <cstdint>
#include <set>

namespace ardvex::engine {

// The stream IDs of the current receive routes, published through an atomic
// pointer; the receive thread checks a packet's stream against it before it
// takes the bridge lock. Immutable once published; freed through the
// bridge's RealtimeReclaimer.
struct ActiveStreamIDSnapshot {
  explicit ActiveStreamIDSnapshot(std::set<uint32_t> ids) : streamIDs(std::move(ids)) {}
  const std::set<uint32_t> streamIDs;
};

}  // namespace ardvex::engine
