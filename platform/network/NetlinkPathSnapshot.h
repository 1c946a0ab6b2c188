#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "platform/network/NetworkPath.h"

namespace ardvex::platform {

// What a path report is built from: the kernel's links, addresses and
// default routes as rtnetlink dumps give them, reduced to the fields the
// report needs.

struct LinkRecord {
  int index = 0;
  std::string name;
  uint32_t flags = 0;         // IFF_* (IFF_UP, IFF_RUNNING, IFF_LOOPBACK, ...)
  uint16_t hardwareType = 0;  // ARPHRD_*

  friend bool operator==(const LinkRecord&, const LinkRecord&) = default;
};

struct AddressRecord {
  int index = 0;
  int family = 0;      // AF_INET or AF_INET6
  uint8_t scope = 0;   // RT_SCOPE_*
  uint32_t flags = 0;  // IFA_F_*

  friend bool operator==(const AddressRecord&, const AddressRecord&) = default;
};

// One next hop of a default route in the main table. A route through a
// point-to-point link has no gateway.
struct DefaultRouteRecord {
  int family = 0;  // AF_INET or AF_INET6
  std::optional<std::array<uint8_t, 16>> gateway;  // 4 or 16 bytes used by family
  int outputIndex = 0;                             // 0 when the route names none

  friend bool operator==(const DefaultRouteRecord&, const DefaultRouteRecord&) = default;
};

struct NetlinkPathSnapshot {
  std::vector<LinkRecord> links;
  std::vector<AddressRecord> addresses;
  std::vector<DefaultRouteRecord> defaultRoutes;
};

// Facts about an interface that the link message does not carry; on Linux
// they live in sysfs.
struct InterfaceTraits {
  bool wireless = false;  // /sys/class/net/<name>/wireless or phy80211 exists
  bool wwan = false;      // its uevent says DEVTYPE=wwan
};

using InterfaceTraitsReader = std::function<InterfaceTraits(const std::string& interfaceName)>;

// Reads the traits from /sys/class/net. Names that could leave that folder
// (empty, ".", "..", or holding a "/") get no traits.
InterfaceTraits readSysfsInterfaceTraits(const std::string& interfaceName);

// loopback for IFF_LOOPBACK; wifi for a wireless device; cellular for
// ARPHRD_PPP, ARPHRD_RAWIP and wwan devices; wiredEthernet for any other
// ARPHRD_ETHER link (bridges, veth and VLANs included: the kernel does not
// tell a cable from a virtual link); other otherwise (tunnels, WireGuard).
NetworkInterfaceType classifyInterfaceType(const LinkRecord& link, const InterfaceTraits& traits);

// The endpoint text of a gateway, port 0: "192.168.1.1:0", "[2001:db8::1]:0",
// and for link-local IPv6 "[fe80::1%eth0]:0" with the output interface's
// name as zone (its index when the name is unknown).
std::string gatewayEndpointText(int family, const std::array<uint8_t, 16>& gateway, const std::string& zoneName);

// The report, in the snapshot's link order:
//   interfaces: links that are both IFF_UP and IFF_RUNNING;
//   gateways: next hops of default routes whose output link is among them
//     (or that name no output link);
//   status: satisfied when an available non-loopback interface has a usable
//     address (any IPv4 address; an IPv6 address of global or site scope
//     that has not failed duplicate detection, since link-local IPv6 comes
//     with every link that is up) or carries a default route; unsatisfied
//     otherwise.
NetworkPath buildNetworkPath(const NetlinkPathSnapshot& snapshot, const InterfaceTraitsReader& traits);

// Parsers of one rtnetlink message (header included), for RTM_NEWLINK,
// RTM_NEWADDR and RTM_NEWROUTE. Malformed messages give nothing; a route
// that is not a unicast default route of the main table gives no records.
std::optional<LinkRecord> parseLinkMessage(std::span<const uint8_t> message);
std::optional<AddressRecord> parseAddressMessage(std::span<const uint8_t> message);
std::vector<DefaultRouteRecord> parseDefaultRouteMessage(std::span<const uint8_t> message);

// Dumps links, addresses and routes over `fd`, a NETLINK_ROUTE socket that
// is bound and has a receive time-out. Gives the reason on failure. A dump
// the kernel marks as interrupted by a change is read again.
// Called on the source's reading thread.
std::optional<NetlinkPathSnapshot> readNetlinkPathSnapshot(int fd, uint32_t& sequence, std::string& failure);

}  // namespace ardvex::platform
