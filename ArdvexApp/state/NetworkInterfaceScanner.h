#pragma once

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "ArdvexApp/state/model/NetworkInterfaceInfo.h"
#include "platform/network/InterfaceAddressSource.h"

// This machine's usable IPv4 interfaces with their names and the default-
// route flag, and whether it has a global IPv6 address. Stateless: every
// call reads the source afresh, on the calling thread.
namespace ardvex::app::NetworkInterfaceScanner {

struct InterfaceMetadata {
  std::optional<std::string> serviceName;
  std::optional<std::string> hardwareName;
  std::optional<std::string> interfaceTypeName;
};

// The connection name NetworkManager shows for an interface, or nothing.
using ServiceNameLookup = std::function<std::optional<std::string>(const std::string& interfaceName)>;

// "Wi-Fi" for wireless devices, "Bluetooth" and "Modem" by device type,
// "IPSec" for xfrm and vti, else by hardware type: "Ethernet", "FireWire",
// "PPP", "6to4". Bridges, tun and tap devices get none here (the scan's
// fallbacks name them).
std::optional<std::string> interfaceTypeName(const platform::InterfaceDevice& device);

// Metadata of each named interface: the service name, the device's model
// name (udev), the type label.
InterfaceMetadata interfaceMetadata(const std::string& name, const platform::InterfaceDevice& device,
                                    const ServiceNameLookup& serviceName);

// The first IPv4 address of every interface that is up and not the
// loopback, in the source's order; the loopback entry when there is none.
std::vector<NetworkInterfaceInfo> scan(const platform::InterfaceAddressSource& source,
                                       const ServiceNameLookup& serviceName = {});

// An address in 2000::/3 on an interface that is up and not the loopback.
bool hasGlobalIPv6Address(const platform::InterfaceAddressSource& source);

// The interface a transport may bind to: only one the kernel knows (never
// the "loopback" stand-in of the fallback list).
std::optional<std::string> bindableInterfaceName(const platform::InterfaceAddressSource& source,
                                                 const std::optional<std::string>& selected);

NetworkInterfaceInfo fallbackLoopback();

}  // namespace ardvex::app::NetworkInterfaceScanner
