#pragma once

#include <optional>
#include <vector>

#include "ArdvexApp/state/routing/AudioRouteBuilders.h"

namespace ardvex::app {

// What the engine was last handed, so that an update equal to it is not
// handed again. Each part is unknown (none) until an update stores it, and
// again after a reset: the next update then reaches the engine in full.
struct AppliedRouteCaches {
  std::optional<std::vector<PCMTransmitSessionConfig>> transmitSessions;
  std::optional<ReceiveRouteTable> receiveRoutes;
  std::optional<ReceiveBufferSettings> receiveBuffers;
  std::optional<bool> automaticLatencyAdjustmentEnabled;

  void reset() { *this = AppliedRouteCaches(); }
  // Everything but the transmit sessions.
  void resetReceiveSide() {
    receiveRoutes.reset();
    receiveBuffers.reset();
    automaticLatencyAdjustmentEnabled.reset();
  }
  bool receiveSideEquals(const ReceiveRouteTable& routes, const ReceiveBufferSettings& buffers, bool global) const {
    return receiveRoutes == routes && receiveBuffers == buffers && automaticLatencyAdjustmentEnabled == global;
  }
};

}  // namespace ardvex::app
