#pragma once

#include <sys/socket.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace ardvex::transport {

// Whether the interface the transport is pinned to can reach a peer, and the
// texts that explain it when it cannot. Everything here is stateless and uses
// sockets of its own, never the transport's socket.
//
// The transport wires the stateful half on top of these functions:
//
// scopedRouteBlocked(endpointKey, endpoint) -> bool, called by the generic
// and the raw datagram sends before each send to an endpoint (never by the
// prepared-audio path):
//   1. No pinned interface name (absent or empty): false.
//   2. Read the endpoint's state under receiveStateLock only; a peer whose
//      handshake is confirmed is never probed: false.
//   3. if_nametoindex of the pinned name is 0: false (the socket was left
//      unpinned when it opened).
//   4. now = monotonic seconds. A routeProbeCache entry for the key younger
//      than kRouteProbeMaxAgeSeconds answers without probing: noRoute reports
//      and returns true, anything else returns false.
//   5. Otherwise probeRoute, store (readiness, now) under the key (entries are
//      replaced, never removed, not even by stop or removeEndpoint), and on
//      noRoute report and return true; otherwise false.
//   Only noRoute blocks; unknown lets the send go ahead. The cache is read and
//   written outside receiveStateLock, by whichever send thread checks, so it
//   needs its own short lock; never hold it across the probe.
//
// reportScopedNoRoute(peerKey, interfaceName): the text of
// scopedNoRouteMessage(peerKey, interfaceName,
// interfaceSharingSubnet(interfaceName)) through the throttled status report
// under the key kScopedNoRouteReportKeyPrefix + peerKey, at most once every
// kScopedNoRouteReportIntervalSeconds per peer.

enum class RouteReadiness {
  ready,    // a connect scoped to the interface found a route
  noRoute,  // the system has no route to the peer through that interface
  unknown,  // anything else, including every failure of the probe itself
};

inline constexpr double kRouteProbeMaxAgeSeconds = 1.0;
inline constexpr double kScopedNoRouteReportIntervalSeconds = 5.0;
inline constexpr std::string_view kScopedNoRouteReportKeyPrefix = "scoped-no-route:";

// Whether `interfaceIndex` has a route towards `address` (an AF_INET6 socket
// address, IPv4 peers in IPv4-mapped form; a plain AF_INET address is taken
// too). Index 0 means unscoped. Connects a UDP socket of its own scoped with
// IPV6_UNICAST_IF (and IP_UNICAST_IF for IPv4 peers); nothing is sent.
//
// Linux, unlike a per-interface scoped routing table, lets an IPv4 connect
// scoped to an interface succeed with no route through it at all: the kernel
// then assumes the peer is on that link. So for IPv4 peers a successful
// connect is followed by asking the kernel's routing table over rtnetlink for
// the route it would really match through that interface (RTM_GETROUTE with
// RTM_F_FIB_MATCH), which fails when there is none. IPv6 lookups are already
// strict about the interface, so connect alone answers for them.
//
// Makes blocking-free system calls only. Called on the message send threads.
RouteReadiness probeRoute(const sockaddr* address, socklen_t length, unsigned interfaceIndex);

struct IPv4Interface {
  std::string name;
  uint32_t address = 0;  // host byte order
  uint32_t netmask = 0;  // host byte order
  bool operator==(const IPv4Interface&) const = default;
};

// Every IPv4 address of an interface that is up and not loopback and has a
// netmask, in getifaddrs order; empty when getifaddrs fails.
std::vector<IPv4Interface> ipv4Interfaces();

// The first interface in `interfaces`, other than `interfaceName`, on the same
// IPv4 subnet as the first address of `interfaceName` (same netmask, same
// network). Interfaces on one network with different netmasks do not count.
std::optional<std::string> interfaceSharingSubnet(std::string_view interfaceName,
                                                  const std::vector<IPv4Interface>& interfaces);

// The same, over the system's current list.
std::optional<std::string> interfaceSharingSubnet(std::string_view interfaceName);

// The status line explaining why nothing is sent to `peerKey`:
// `sharingInterface` is the interface on the pinned one's subnet, if any.
std::string scopedNoRouteMessage(std::string_view peerKey, std::string_view interfaceName,
                                 const std::optional<std::string>& sharingInterface);

// The local address the system itself would choose to reach a numeric host
// and port (an unscoped connect, nothing sent), IPv4 addresses without their
// "::ffff:" prefix; nothing for a host name or on any failure. Touches no
// transport state; callable from any thread.
std::optional<std::string> localAddressForPeer(const std::string& host, uint16_t port);

}  // namespace ardvex::transport
