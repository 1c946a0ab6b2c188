#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string_view>

namespace ardvex {

// The amount of route work an edit of a connection row needs. The raw texts
// appear in the session log ("routeUpdate=receive-routes-only").
enum class ArdvexConnectionRouteUpdateKind : uint8_t { none, receiveBuffersOnly, receiveRoutesOnly, full };

inline constexpr std::array<ArdvexConnectionRouteUpdateKind, 4> kAllConnectionRouteUpdateKinds = {
    ArdvexConnectionRouteUpdateKind::none, ArdvexConnectionRouteUpdateKind::receiveBuffersOnly,
    ArdvexConnectionRouteUpdateKind::receiveRoutesOnly, ArdvexConnectionRouteUpdateKind::full};

constexpr std::string_view rawValue(ArdvexConnectionRouteUpdateKind kind) {
  switch (kind) {
    case ArdvexConnectionRouteUpdateKind::none: return "none";
    case ArdvexConnectionRouteUpdateKind::receiveBuffersOnly: return "receive-buffers-only";
    case ArdvexConnectionRouteUpdateKind::receiveRoutesOnly: return "receive-routes-only";
    case ArdvexConnectionRouteUpdateKind::full: return "full";
  }
  return "none";
}

// Exactly the four raw texts (case-sensitive); nothing for any other text.
constexpr std::optional<ArdvexConnectionRouteUpdateKind> connectionRouteUpdateKindFromRawValue(std::string_view text) {
  for (const auto kind : kAllConnectionRouteUpdateKinds) {
    if (rawValue(kind) == text) return kind;
  }
  return std::nullopt;
}

// The runtime work one edit of a connection row triggers.
struct ArdvexConnectionRuntimeChangeOutcome {
  ArdvexConnectionRouteUpdateKind routeUpdate = ArdvexConnectionRouteUpdateKind::none;
  bool sendControlMessages = false;  // send fresh control messages to the peer
  bool syncRuntimeFilters = false;   // republish the transport's stream filters
  bool activateEndpoint = false;     // (re)activate the connection's transport endpoint
  bool shouldAudit = false;          // log the change

  bool operator==(const ArdvexConnectionRuntimeChangeOutcome&) const = default;
};

// Which runtime work an edit of a connection row triggers. Pure; called on
// the application's main thread.
namespace ArdvexConnectionRuntimeChangePolicy {

// What changed in one edit, and the row's switches after it. A record with
// named fields rather than twelve positional bools, so that a caller cannot
// swap two of them unnoticed.
struct Flags {
  bool enabledChanged = false;
  bool receiveEnabledChanged = false;
  // Always false from the row editor; counts like receiveEnabledChanged for
  // the route kind.
  bool receiveRoutingChanged = false;
  // The receive buffer moved by more than 0.0001 ms or its automatic setting
  // flipped.
  bool receiveBufferChanged = false;
  bool transmitEnabledChanged = false;
  bool transmitModeChanged = false;
  // The packet latency moved by more than 0.0001 ms.
  bool transmitLatencyChanged = false;
  bool transmitBitRateChanged = false;
  // Host, port, name, name matching, password or encryption changed while
  // the row was enabled before or after the edit.
  bool peerIdentityChanged = false;
  bool isEnabled = false;
  bool isReceiveEnabled = false;  // carried for the caller's log; the rule does not read it
  bool isTransmitEnabled = false;
};

ArdvexConnectionRuntimeChangeOutcome outcome(const Flags& flags);

}  // namespace ArdvexConnectionRuntimeChangePolicy
}  // namespace ardvex
