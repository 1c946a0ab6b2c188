// The network interface list and the UDP listen port.

#include "ArdvexApp/state/BridgeAppState.h"
#include "ArdvexApp/state/NetworkManagerServiceNames.h"
#include "ArdvexApp/state/model/PortText.h"
#include "platform/text/TextNormalization.h"

namespace ardvex::app {

// Publishes a fresh scan, then checks the selection against it, then logs the names. An injected
// name lookup wins; with neither that nor a connected system bus, the scan gets an empty lookup.
void BridgeAppState::refreshNetworkInterfaces() {
  assertGuiThread();
  NetworkInterfaceScanner::ServiceNameLookup names = platform_.serviceNames;
  if (!names && platform_.systemBus.isConnected()) {
    // The lambda keeps its own copy of the bus handle, so it does not refer back to this object.
    names = [bus = platform_.systemBus](const std::string& interfaceName) {
      return networkManagerConnectionName(bus, interfaceName);
    };
  }
  setNetworkInterfaces(NetworkInterfaceScanner::scan(*platform_.interfaces, names));
  // Must follow the publication above, because selectedNetworkInterface() searches the published
  // list.
  if (const auto& selected = selectedNetworkInterfaceID(); selected && !selectedNetworkInterface()) {
    // Forgotten, not saved: the stored choice comes back with the interface.
    setSelectedNetworkInterfaceID(std::nullopt);
  }
  std::string line = "Network interfaces: ";
  bool first = true;
  for (const auto& info : networkInterfaces()) {
    if (!first) line += ", ";
    line += info.displayName();
    first = false;
  }
  logStatus(line);
}

// The selection is an interface name. Nothing comes back both when none is selected and when the
// selected one is absent from the last scan.
std::optional<NetworkInterfaceInfo> BridgeAppState::selectedNetworkInterface() const {
  if (!selectedNetworkInterfaceID()) return std::nullopt;
  for (const auto& info : networkInterfaces()) {
    if (info.name == *selectedNetworkInterfaceID()) return info;
  }
  return std::nullopt;
}

std::optional<uint16_t> BridgeAppState::validatedUDPListenPort(bool showAlert) {
  assertGuiThread();
  if (auto port = parseUDPListenPort(udpListenPort())) return port;
  setStatusText("Invalid UDP Port.");
  logStatus("UDP listen port invalid: " + platform::trimmingWhitespaceAndNewlines(udpListenPort()));
  // The parameter hides the method of the same name, hence this->.
  if (showAlert) this->showAlert("UDP Port", "Invalid UDP Port.");
  return std::nullopt;
}

uint16_t BridgeAppState::effectiveUDPListenPort() const { return app::effectiveUDPListenPort(udpListenPort()); }

}  // namespace ardvex::app
