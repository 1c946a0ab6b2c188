#pragma once

#include <cstddef>
#include <cstdint>
#include <set>
#include <string>
#include <vector>

#include "ArdvexApp/state/matching/codec/UDPMatchRecords.h"

namespace ardvex::app {

// One usable endpoint of a matched peer.
struct UDPMatchRouteCandidate {
  std::string host;
  uint16_t port = 0;
  std::string key;
  bool operator==(const UDPMatchRouteCandidate&) const = default;
};

// Turns the endpoints the service named into the ones a handshake may go
// to. The service is not trusted to name them: only IP literals, never the
// unspecified, multicast, broadcast, link-local, reserved (240/4) or
// site-local (fec0::/10) addresses, nor a NAT64 address that wraps one of
// these or loopback, loopback only when this side itself advertises nothing
// else, and at most kMaxCandidates.
// Each is judged on the address it names (wire::EndpointAddress), never on
// its spelling, and kept in the transport's spelling of it. Pure; any
// thread.
struct UDPMatchRouteCandidates {
  static constexpr size_t kMaxCandidates = 8;

  // The peer's public endpoint first, then its candidates in order, each
  // trimmed of spaces and tabs, de-duplicated by address and port (the
  // first wins); an IPv4-mapped or -compatible address stands for its IPv4
  // form.
  static std::vector<UDPMatchRouteCandidate> fromPeer(const UDPMatchPeer& peer, bool allowLoopback);
  // Appends one endpoint when it is usable and new; true when appended.
  static bool append(const std::string& host, int64_t port, bool allowLoopback, std::set<std::string>& seenKeys,
                     std::vector<UDPMatchRouteCandidate>& candidates);
  // True for an IPv4 or IPv6 literal that a peer may be reached at.
  static bool isRoutableLiteral(const std::string& host, bool allowLoopback);
  // Every address this side advertises is a loopback address (or there is
  // none at all): then loopback candidates are the only way to a peer.
  static bool onlyLoopback(const std::vector<std::string>& advertised);
};

}  // namespace ardvex::app
