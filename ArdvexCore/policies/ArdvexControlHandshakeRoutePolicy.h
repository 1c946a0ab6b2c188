#pragma once

#include <cstdint>

// The route work that follows an accepted handshake. Pure; any thread (the
// application calls it on its main thread).
namespace ardvex::ArdvexControlHandshakeRoutePolicy {

// fullAudioRoutes: rebuild the realtime audio filter (accepted incoming
// stream IDs, outgoing endpoint keys) and schedule a debounced rebuild of all
// audio routes; receiveRuntimeOnly: schedule a debounced update of the
// receive runtime alone; none: neither.
enum class RouteUpdate : uint8_t { fullAudioRoutes, receiveRuntimeOnly, none };

// fullAudioRoutes when either full-route flag is set, else receiveRuntimeOnly
// when receiveRuntime, else none.
constexpr RouteUpdate routeUpdate(bool fullRoutesA, bool fullRoutesB, bool receiveRuntime) {
  if (fullRoutesA || fullRoutesB) return RouteUpdate::fullAudioRoutes;
  if (receiveRuntime) return RouteUpdate::receiveRuntimeOnly;
  return RouteUpdate::none;
}

}  // namespace ardvex::ArdvexControlHandshakeRoutePolicy
