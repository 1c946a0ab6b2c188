/*
 * Holds the routes by destination and reports changes to observers. Each changing call prepares a
 * complete new table and passes it to assign, which stores it and then calls the observers. That
 * happens even if the result equals the old table, for example when a removal matches nothing.
 */
#include "ArdvexCore/devices/InternalRoutingEngine.h"

#include <utility>

#include "ArdvexCore/policies/FileLogger.h"

namespace ardvex::devices {

InternalRoutingEngine::InternalRoutingEngine()
    : InternalRoutingEngine([](std::string_view line) { FileLogger::shared().log(line, "Routing"); }) {}

InternalRoutingEngine::InternalRoutingEngine(LogSink log) : log_(std::move(log)) {}

void InternalRoutingEngine::toggleRoute(const InternalAudioEndpoint& source,
                                        const InternalAudioEndpoint& destination) {
  Routes next = routes_;
  auto it = next.find(destination);
  // Toggling A to X twice leaves X without a route; toggling A to X and then B to X leaves only B.
  if (it != next.end() && it->second.source == source) {
    next.erase(it);
  } else {
    // For an existing destination the old key object stays and only the value is replaced. The
    // key's deviceName may therefore be outdated, while the route's own destination has the new
    // one.
    next.insert_or_assign(destination, InternalRoute{source, destination});
  }
  assign(std::move(next));
}

// The pointer leads into the stored table and must not be kept past the next change.
const InternalRoute* InternalRoutingEngine::route(const InternalAudioEndpoint& destination) const {
  auto it = routes_.find(destination);
  return it == routes_.end() ? nullptr : &it->second;
}

void InternalRoutingEngine::removeRoutes(std::string_view deviceUID, InternalAudioEndpoint::Kind kind) {
  Routes next;
  for (const auto& [destination, route] : routes_) {
    if (destination.kind != kind || destination.deviceUID != deviceUID) next.emplace(destination, route);
  }
  assign(std::move(next));
}

void InternalRoutingEngine::removeRoutesToKind(InternalAudioEndpoint::Kind kind) {
  Routes next;
  for (const auto& [destination, route] : routes_) {
    if (destination.kind != kind) next.emplace(destination, route);
  }
  assign(std::move(next));
}

void InternalRoutingEngine::removeAllRoutes() { assign({}); }

void InternalRoutingEngine::replaceRoutes(const std::vector<InternalRoute>& routes) {
  Routes next;
  next.reserve(routes.size());
  for (const auto& route : routes) {
    auto it = next.find(route.destination);
    if (it == next.end()) {
      next.emplace(route.destination, route);
      continue;
    }
    // Logged before the overwrite below, while the dropped source is still there. An empty sink is
    // skipped, since calling it would throw.
    if (log_) {
      log_("Route " + it->second.source.id() + " -> " + route.destination.id() +
           " dropped: a later route names the same destination");
    }
    it->second = route;
  }
  assign(std::move(next));
}

// Tokens count up and are not reused. The observer is not called with the present table, only on
// later changes.
uint64_t InternalRoutingEngine::addObserver(Observer observer) {
  uint64_t token = nextToken_++;
  observers_.emplace_back(token, std::move(observer));
  return token;
}

void InternalRoutingEngine::removeObserver(uint64_t token) {
  std::erase_if(observers_, [token](const auto& entry) { return entry.first == token; });
}

void InternalRoutingEngine::assign(Routes routes) {
  routes_ = std::move(routes);
  // A copy, so an observer may add or remove observers while being told.
  auto observers = observers_;
  // An observer removed during this round is still called from the copy; one added waits for the
  // next change.
  for (const auto& [token, observer] : observers) observer(routes_);
}

}  // namespace ardvex::devices
