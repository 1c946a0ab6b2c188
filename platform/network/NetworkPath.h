#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace ardvex::platform {

// Whether the machine can reach a network at all. Linux has no equivalent of
// an on-demand connection that must be brought up first (a VPN or a dial-up
// line waiting to dial), so `requiresConnection` exists for the text form
// only and the netlink source never reports it.
enum class NetworkPathStatus { satisfied, unsatisfied, requiresConnection };

enum class NetworkInterfaceType { wifi, wiredEthernet, cellular, loopback, other };

struct NetworkInterface {
  NetworkInterfaceType type = NetworkInterfaceType::other;
  std::string name;  // the kernel's interface name, e.g. "eth0"

  friend bool operator==(const NetworkInterface&, const NetworkInterface&) = default;
};

// One report of the machine's network path. The lists keep the order in
// which the source found them; consumers that compare reports sort.
struct NetworkPath {
  NetworkPathStatus status = NetworkPathStatus::unsatisfied;
  // Interfaces that are up and running (loopback included).
  std::vector<NetworkInterface> interfaces;
  // Next hops of the default routes as endpoint texts, port always 0:
  // "192.168.1.1:0", "[2001:db8::1]:0", and a link-local IPv6 gateway with
  // its zone, "[fe80::1%eth0]:0".
  std::vector<std::string> gateways;

  friend bool operator==(const NetworkPath&, const NetworkPath&) = default;
};

// "satisfied", "unsatisfied", "requiresConnection".
std::string_view statusText(NetworkPathStatus status);
// "wifi", "wiredEthernet", "cellular", "loopback", "other".
std::string_view interfaceTypeText(NetworkInterfaceType type);

}  // namespace ardvex::platform
