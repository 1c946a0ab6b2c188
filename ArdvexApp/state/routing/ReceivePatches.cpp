// What the receive patches say about one connection.

#include <algorithm>

#include "ArdvexApp/state/BridgeAppState.h"

namespace ardvex::app {

int64_t BridgeAppState::receiveChannelCapacity(const std::optional<Uuid>& id) const {
  if (!id) return 0;
  return indexOfConnection(*id) ? kRouteChannelCount : 0;
}

int64_t BridgeAppState::receivePatchCount(const std::optional<Uuid>& id) const {
  const int64_t capacity = receiveChannelCapacity(id);
  if (capacity < 1) return 0;
  const std::string key = id->uuidString();
  return std::count_if(receiveCrosspoints().begin(), receiveCrosspoints().end(), [&](const auto& entry) {
    return entry.second.connectionID == key && entry.second.receiveChannel <= capacity;
  });
}

}  // namespace ardvex::app
