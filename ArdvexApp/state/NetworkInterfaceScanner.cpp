/*
 * Builds the list of IPv4 interfaces from the address source's records, one entry per interface
 * name. scan filters the records, asks the source for each device, lets interfaceMetadata gather
 * the names, and fills the gaps by device kind. The list is never empty, since a loopback entry
 * stands in, and bindableInterfaceName later refuses that entry by its name.
 */
#include "ArdvexApp/state/NetworkInterfaceScanner.h"

#include <net/if.h>
#include <net/if_arp.h>
#include <sys/socket.h>

#include <set>

namespace ardvex::app::NetworkInterfaceScanner {

std::optional<std::string> interfaceTypeName(const platform::InterfaceDevice& device) {
  // The order matters: Wi-Fi devices, bridges and taps also report ARPHRD_ETHER on Linux, so they
  // must be picked out before the switch or they would be labelled "Ethernet".
  if (device.wireless) return "Wi-Fi";
  if (device.devType == "bluetooth") return "Bluetooth";
  if (device.devType == "wwan") return "Modem";
  if (device.kind == "xfrm" || device.kind == "vti") return "IPSec";
  if (device.kind == "bridge" || device.kind == "tun" || device.kind == "tap") return std::nullopt;
  switch (device.hardwareType) {
    case ARPHRD_ETHER: return "Ethernet";
    case ARPHRD_IEEE1394: return "FireWire";
    case ARPHRD_PPP: return "PPP";
    case ARPHRD_SIT: return "6to4";
    default: return std::nullopt;
  }
}

InterfaceMetadata interfaceMetadata(const std::string& name, const platform::InterfaceDevice& device,
                                    const ServiceNameLookup& serviceName) {
  InterfaceMetadata metadata;
  // The lookup is optional, and calling an empty std::function would throw. An empty name counts
  // as none.
  if (serviceName) {
    if (auto service = serviceName(name); service && !service->empty()) metadata.serviceName = service;
  }
  if (!device.modelName.empty()) metadata.hardwareName = device.modelName;
  metadata.interfaceTypeName = interfaceTypeName(device);
  return metadata;
}

NetworkInterfaceInfo fallbackLoopback() {
  NetworkInterfaceInfo info;
  // bindableInterfaceName compares against this exact text, so the two must change together.
  info.name = "loopback";
  info.address = "127.0.0.1";
  info.serviceName = "Loopback";
  info.hardwareName = "Loopback";
  info.netmask = "255.0.0.0";
  return info;
}

std::vector<NetworkInterfaceInfo> scan(const platform::InterfaceAddressSource& source,
                                       const ServiceNameLookup& serviceName) {
  auto records = source.addresses();
  if (!records || records->empty()) return {fallbackLoopback()};
  auto primary = source.primaryInterfaceName();
  std::vector<NetworkInterfaceInfo> list;
  std::set<std::string> seen;
  for (const auto& record : *records) {
    if (!(record.flags & IFF_UP) || (record.flags & IFF_LOOPBACK) || record.family != AF_INET) continue;
    if (record.address.empty() || seen.contains(record.name)) continue;
    seen.insert(record.name);
    auto device = source.device(record.name);
    auto metadata = interfaceMetadata(record.name, device, serviceName);
    NetworkInterfaceInfo info;
    info.name = record.name;
    info.address = record.address;
    info.netmask = record.netmask;
    info.serviceName = metadata.serviceName;
    // Fallbacks by what the device is, with the texts of the name-prefix
    // rules they stand in for.
    bool bridge = device.kind == "bridge";
    bool tunnel = device.kind == "tun" || device.kind == "tap";
    // The device's model name wins over every fallback. A tun device without one gets "Tunnel"
    // both here and as its type, while an unrecognised device shows its interface name here and
    // has its type left unset.
    if (metadata.hardwareName) {
      info.hardwareName = metadata.hardwareName;
    } else if (bridge) {
      info.hardwareName = "Bridge";
    } else if (tunnel) {
      info.hardwareName = "Tunnel";
    } else if (device.hardwareType == ARPHRD_ETHER) {
      info.hardwareName = "Network Interface";
    } else {
      info.hardwareName = record.name;
    }
    if (metadata.interfaceTypeName) {
      info.interfaceTypeName = metadata.interfaceTypeName;
    } else if (bridge) {
      info.interfaceTypeName = "Bridge";
    } else if (tunnel) {
      info.interfaceTypeName = "Tunnel";
    }
    info.isDefaultRoute = primary && *primary == record.name;
    list.push_back(std::move(info));
  }
  // Records existed but none passed the filter, for example when only the loopback is up.
  if (list.empty()) return {fallbackLoopback()};
  return list;
}

bool hasGlobalIPv6Address(const platform::InterfaceAddressSource& source) {
  auto records = source.addresses();
  if (!records) return false;
  for (const auto& record : *records) {
    if (!(record.flags & IFF_UP) || (record.flags & IFF_LOOPBACK) || record.family != AF_INET6) continue;
    // The mask keeps the top three bits, which must be 001: a first byte of 0x20 to 0x3F passes,
    // while fe80 and fd00 addresses both give 0xE0 and fail.
    if ((record.addressBytes[0] & 0xE0) == 0x20) return true;
  }
  return false;
}

std::optional<std::string> bindableInterfaceName(const platform::InterfaceAddressSource& source,
                                                 const std::optional<std::string>& selected) {
  if (!selected || *selected == "loopback" || !source.interfaceExists(*selected)) return std::nullopt;
  return selected;
}

}  // namespace ardvex::app::NetworkInterfaceScanner
