#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <vector>

#include "ArdvexCore/engine/ReceiveSourceRuntime.h"

namespace ardvex::engine {

// One crosspoint of the receive mix as the render plays it.
struct PlaybackRouteSlot {
  std::shared_ptr<ReceiveSourceRuntime> slot;
  int64_t receiveChannel = 0;  // 0-based inside the source
  float gain = 1.0f;
  bool syncEnabled = true;
};

// What the render reads, lock-free, to mix received streams into the output:
// the sources of the active streams and, per output channel, its
// crosspoints. Immutable once published; the sources it holds stay alive
// with it. Freed only off the realtime threads (see the bridge's
// publication rule).
struct PlaybackRouteSnapshot {
  PlaybackRouteSnapshot(uint64_t g, std::vector<std::shared_ptr<ReceiveSourceRuntime>> s,
                        std::array<std::vector<PlaybackRouteSlot>, 128> r)
      : generation(g), slots(std::move(s)), routeSlots(std::move(r)) {}
  const uint64_t generation;
  const std::vector<std::shared_ptr<ReceiveSourceRuntime>> slots;
  const std::array<std::vector<PlaybackRouteSlot>, 128> routeSlots;
};

}  // namespace ardvex::engine
