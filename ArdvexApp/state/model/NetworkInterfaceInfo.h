#pragma once

#include <optional>
#include <string>

namespace ardvex::app {

// One usable IPv4 interface of this machine, as the interface picker and the
// log texts show it. `name` is the identity.
struct NetworkInterfaceInfo {
  std::string name;
  std::string address;
  std::optional<std::string> serviceName;
  std::optional<std::string> hardwareName;
  std::optional<std::string> interfaceTypeName;
  bool isDefaultRoute = false;
  std::string netmask;  // dotted text; empty when unknown

  // "<label>[ · <type>] · <name> · <address>": the label is the first
  // non-empty of service and hardware name, else the type, else the name;
  // the type is added when the label does not already contain it (ignoring
  // case).
  std::string displayName() const;

  bool operator==(const NetworkInterfaceInfo&) const = default;
};

}  // namespace ardvex::app
