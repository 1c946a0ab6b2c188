#pragma once

#include <array>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "ArdvexCore/devices/InternalAudioEndpoint.h"

namespace ardvex::devices {

// One transmit patch: `source` feeds `destination`. A destination has at
// most one source, so the route is known by its destination's id.
struct InternalRoute {
  InternalAudioEndpoint source;
  InternalAudioEndpoint destination;

  std::string id() const { return destination.id(); }
  bool operator==(const InternalRoute&) const = default;
};

// {"source": endpoint, "destination": endpoint}, both required; throws
// RoutingDecodeError.
InternalRoute decodeRoute(const nlohmann::json& j);
void appendJSON(std::string& out, const InternalRoute& route);

// Which way a patch runs. Stored with the routes' neighbours; no routing
// operation takes it.
enum class InternalRouteMode { receiveToLocalOutput, localInputToTransmit };

inline constexpr std::array<InternalRouteMode, 2> kAllInternalRouteModes = {
    InternalRouteMode::receiveToLocalOutput, InternalRouteMode::localInputToTransmit};

std::string_view rawValue(InternalRouteMode mode);
std::optional<InternalRouteMode> routeModeFromRawValue(std::string_view text);

}  // namespace ardvex::devices
