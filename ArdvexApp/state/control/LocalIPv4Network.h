#pragma once

#include <cstdint>
#include <string>

namespace ardvex::app {

// One IPv4 network of this machine: an up, non-loopback interface address
// with its netmask.
struct LocalIPv4Network {
  std::string interfaceName;
  std::string address;       // numeric dotted text
  uint32_t addressBits = 0;  // host byte order
  uint32_t netmaskBits = 0;  // host byte order
  bool operator==(const LocalIPv4Network&) const = default;
};

}  // namespace ardvex::app
