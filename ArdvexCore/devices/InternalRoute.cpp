/*
 * Reads and writes routes as JSON by handing each end to the endpoint code, and maps route modes
 * to and from text. The source is decoded before the destination, and the first error is thrown on
 * to the caller.
 */
#include "ArdvexCore/devices/InternalRoute.h"

#include <nlohmann/json.hpp>

namespace ardvex::devices {
namespace {

// Checks only the route's own shape; decodeEndpoint judges the value, which still belongs to j.
const nlohmann::json& requiredEndpoint(const nlohmann::json& j, const char* key) {
  if (!j.is_object()) throw RoutingDecodeError("The audio route is not a JSON object");
  auto it = j.find(key);
  if (it == j.end()) throw RoutingDecodeError(std::string("The audio route has no key \"") + key + "\"");
  return *it;
}

}  // namespace

InternalRoute decodeRoute(const nlohmann::json& j) {
  InternalRoute route;
  route.source = decodeEndpoint(requiredEndpoint(j, "source"));
  route.destination = decodeEndpoint(requiredEndpoint(j, "destination"));
  return route;
}

void appendJSON(std::string& out, const InternalRoute& route) {
  out += "{\"source\":";
  appendJSON(out, route.source);
  out += ",\"destination\":";
  appendJSON(out, route.destination);
  out += '}';
}

// A new mode needs its own case here, or it would share the second text and routeModeFromRawValue
// would confuse the two.
std::string_view rawValue(InternalRouteMode mode) {
  return mode == InternalRouteMode::receiveToLocalOutput ? "receiveToLocalOutput" : "localInputToTransmit";
}

std::optional<InternalRouteMode> routeModeFromRawValue(std::string_view text) {
  for (auto mode : kAllInternalRouteModes) {
    if (rawValue(mode) == text) return mode;
  }
  return std::nullopt;
}

}  // namespace ardvex::devices
