/*
 * Lists the machine's IPv4 and IPv6 interface addresses and describes single devices from sysfs,
 * the udev database and the kernel's route table. Calls keep nothing between them, so two calls
 * can see different states of the machine. A name from an address record, or the one the
 * route-table parser picks, can be handed to the device lookup, which leaves a field at its
 * default when its source gives nothing. The route parser works on plain text, apart from the code
 * that reads /proc.
 */
#include "platform/network/InterfaceAddressSource.h"

#include <ifaddrs.h>
#include <net/if.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <limits>
#include <sstream>

#include "platform/network/NetlinkPathSnapshot.h"

namespace ardvex::platform {
namespace {

// NI_NUMERICHOST formats the address without a name lookup, so there is no DNS wait. Any family
// but AF_INET gets the IPv6 length, so callers must pass one of those two. Null or a failed
// conversion gives empty text.
std::string numericHost(const sockaddr* address) {
  if (!address) return {};
  socklen_t length = address->sa_family == AF_INET ? sizeof(sockaddr_in) : sizeof(sockaddr_in6);
  char buffer[NI_MAXHOST] = {};
  if (getnameinfo(address, length, buffer, sizeof buffer, nullptr, 0, NI_NUMERICHOST) != 0) return {};
  return buffer;
}

// The name becomes one component of a /sys/class/net path; a slash or a dot name would lead to
// another directory.
bool safeName(const std::string& name) {
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos;
}

// An unreadable file and an empty first line both give an empty string.
std::string readFirstLine(const std::string& path) {
  std::ifstream in(path);
  std::string line;
  std::getline(in, line);
  return line;
}

}  // namespace

std::optional<std::vector<InterfaceAddressRecord>> LinuxInterfaceAddressSource::addresses() const {
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return std::nullopt;
  std::vector<InterfaceAddressRecord> records;
  for (auto* entry = list; entry; entry = entry->ifa_next) {
    // getifaddrs may list an interface with a null ifa_addr, so this test must come before
    // sa_family is read.
    if (!entry->ifa_addr || !entry->ifa_name) continue;
    int family = entry->ifa_addr->sa_family;
    if (family != AF_INET && family != AF_INET6) continue;  // AF_PACKET and others
    InterfaceAddressRecord record;
    record.name = entry->ifa_name;
    record.flags = entry->ifa_flags;
    record.family = family;
    record.address = numericHost(entry->ifa_addr);
    if (entry->ifa_netmask && entry->ifa_netmask->sa_family == family) record.netmask = numericHost(entry->ifa_netmask);
    // The bytes stay in network order. For IPv4 the last 12 keep their zeros, so equal addresses
    // compare equal.
    if (family == AF_INET) {
      std::memcpy(record.addressBytes.data(), &reinterpret_cast<const sockaddr_in*>(entry->ifa_addr)->sin_addr, 4);
    } else {
      std::memcpy(record.addressBytes.data(), &reinterpret_cast<const sockaddr_in6*>(entry->ifa_addr)->sin6_addr, 16);
    }
    records.push_back(std::move(record));
  }
  freeifaddrs(list);
  return records;
}

InterfaceDevice LinuxInterfaceAddressSource::device(const std::string& name) const {
  InterfaceDevice device;
  if (!safeName(name)) return device;
  const std::string base = "/sys/class/net/" + name;
  auto type = readFirstLine(base + "/type");
  if (!type.empty()) device.hardwareType = static_cast<uint16_t>(std::strtoul(type.c_str(), nullptr, 10));
  device.wireless = readSysfsInterfaceTraits(name).wireless;
  std::ifstream uevent(base + "/uevent");
  for (std::string line; std::getline(uevent, line);) {
    if (line.rfind("DEVTYPE=", 0) == 0) device.devType = line.substr(8);
  }
  std::error_code ec;
  // The error_code overload keeps a failed lookup from throwing. The bridge test comes first, then
  // tun_flags, which is hex text: 0x1002 has bit 0x0002 set and gives "tap", 0x1001 gives "tun".
  if (std::filesystem::exists(base + "/bridge", ec)) {
    device.kind = "bridge";
  } else if (auto tunFlags = readFirstLine(base + "/tun_flags"); !tunFlags.empty()) {
    // IFF_TAP (0x0002) marks a tap device.
    device.kind = (std::strtoul(tunFlags.c_str(), nullptr, 16) & 0x0002) ? "tap" : "tun";
  } else if (device.devType == "xfrm" || device.devType == "vti") {
    device.kind = device.devType;
  }
  // The udev database names a network device's file by interface index, n2 for index 2; index 0
  // means the name is unknown.
  if (unsigned index = if_nametoindex(name.c_str()); index != 0) {
    std::ifstream udev("/run/udev/data/n" + std::to_string(index));
    for (std::string line; std::getline(udev, line);) {
      if (line.rfind("E:ID_MODEL_FROM_DATABASE=", 0) == 0) device.modelName = line.substr(25);
    }
  }
  return device;
}

// With default routes of metric 600 on wlan0 and 100 on eth0, the result is eth0. Text without a
// default route that is up gives nothing.
std::optional<std::string> primaryInterfaceFromRouteTable(const std::string& procNetRoute) {
  std::istringstream in(procNetRoute);
  std::string line;
  std::getline(in, line);  // header
  std::optional<std::string> best;
  unsigned long bestMetric = std::numeric_limits<unsigned long>::max();
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::string iface, destination, gateway, flags, refCount, use, metric, mask;
    if (!(fields >> iface >> destination >> gateway >> flags >> refCount >> use >> metric >> mask)) continue;
    bool up = std::strtoul(flags.c_str(), nullptr, 16) & 0x1;  // RTF_UP
    if (destination != "00000000" || mask != "00000000" || !up) continue;
    unsigned long m = std::strtoul(metric.c_str(), nullptr, 10);
    // The test of best lets the first match win whatever its metric; the strict comparison keeps
    // the earlier line on a tie.
    if (!best || m < bestMetric) {
      best = iface;
      bestMetric = m;
    }
  }
  return best;
}

// If the file cannot be read the text is empty, and the parser then returns nothing.
std::optional<std::string> LinuxInterfaceAddressSource::primaryInterfaceName() const {
  std::ifstream in("/proc/net/route");
  std::stringstream text;
  text << in.rdbuf();
  return primaryInterfaceFromRouteTable(text.str());
}

bool LinuxInterfaceAddressSource::interfaceExists(const std::string& name) const {
  return !name.empty() && if_nametoindex(name.c_str()) != 0;
}

}  // namespace ardvex::platform
