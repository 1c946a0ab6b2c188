#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string_view>

namespace ardvex {

// The state of the transport's route to its peer, as the transport's route
// callback reports it.
enum class BridgeRoute : uint8_t { disconnected, checking, direct };

inline constexpr std::array<BridgeRoute, 3> kAllBridgeRoutes = {BridgeRoute::disconnected, BridgeRoute::checking,
                                                                BridgeRoute::direct};

constexpr std::string_view rawValue(BridgeRoute route) {
  switch (route) {
    case BridgeRoute::disconnected: return "Disconnected";
    case BridgeRoute::checking: return "Checking";
    case BridgeRoute::direct: return "Direct";
  }
  return "Disconnected";
}

// Exactly the raw texts above (case-sensitive); nothing for any other text.
constexpr std::optional<BridgeRoute> bridgeRouteFromRawValue(std::string_view text) {
  for (const BridgeRoute route : kAllBridgeRoutes) {
    if (rawValue(route) == text) return route;
  }
  return std::nullopt;
}

}  // namespace ardvex
