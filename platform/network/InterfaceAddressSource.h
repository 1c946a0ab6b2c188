#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace ardvex::platform {

// One address of one interface, as getifaddrs lists it (packet records are
// left out), with what the system knows about the device behind it.
struct InterfaceAddressRecord {
  std::string name;
  uint32_t flags = 0;       // IFF_*
  int family = 0;           // AF_INET or AF_INET6
  std::string address;      // numeric text
  std::string netmask;      // numeric text; empty when none
  std::array<uint8_t, 16> addressBytes{};  // 4 or 16 used, by family
  bool operator==(const InterfaceAddressRecord&) const = default;
};

// What the device is, from sysfs and udev; empty fields when unknown.
struct InterfaceDevice {
  uint16_t hardwareType = 0;  // ARPHRD_*
  bool wireless = false;
  std::string devType;        // uevent DEVTYPE: "bluetooth", "wwan", "bridge", "vlan", ...
  std::string kind;           // "bridge", "tun", "tap", "xfrm", "vti", or empty
  std::string modelName;      // udev ID_MODEL_FROM_DATABASE
  bool operator==(const InterfaceDevice&) const = default;
};

// The machine's interface addresses and devices. Synchronous reads on the
// calling thread, for occasional use (launch, network change).
class InterfaceAddressSource {
 public:
  virtual ~InterfaceAddressSource() = default;
  // Nothing when the list cannot be had.
  virtual std::optional<std::vector<InterfaceAddressRecord>> addresses() const = 0;
  virtual InterfaceDevice device(const std::string& name) const = 0;
  // The interface of the IPv4 default route with the lowest metric.
  virtual std::optional<std::string> primaryInterfaceName() const = 0;
  // if_nametoindex knows it.
  virtual bool interfaceExists(const std::string& name) const = 0;
};

// getifaddrs, /sys/class/net, the udev database under /run/udev/data, and
// /proc/net/route.
class LinuxInterfaceAddressSource final : public InterfaceAddressSource {
 public:
  std::optional<std::vector<InterfaceAddressRecord>> addresses() const override;
  InterfaceDevice device(const std::string& name) const override;
  std::optional<std::string> primaryInterfaceName() const override;
  bool interfaceExists(const std::string& name) const override;
};

// Records and devices a test sets.
class FakeInterfaceAddressSource final : public InterfaceAddressSource {
 public:
  std::optional<std::vector<InterfaceAddressRecord>> records = std::vector<InterfaceAddressRecord>{};
  std::vector<std::pair<std::string, InterfaceDevice>> devices;
  std::optional<std::string> primary;

  // How often the list was asked for.
  mutable std::atomic<int> addressQueries{0};

  std::optional<std::vector<InterfaceAddressRecord>> addresses() const override {
    addressQueries.fetch_add(1, std::memory_order_relaxed);
    return records;
  }
  InterfaceDevice device(const std::string& name) const override {
    for (const auto& [n, d] : devices) {
      if (n == name) return d;
    }
    return {};
  }
  std::optional<std::string> primaryInterfaceName() const override { return primary; }
  bool interfaceExists(const std::string& name) const override {
    if (!records) return false;
    for (const auto& r : *records) {
      if (r.name == name) return true;
    }
    return false;
  }
};

// The lowest-metric default route's interface in /proc/net/route text.
std::optional<std::string> primaryInterfaceFromRouteTable(const std::string& procNetRoute);

}  // namespace ardvex::platform
