// The network interface the transport is pinned to, the order in which
// local interfaces are advertised to peers, the local name announced to
// them, and the direct endpoint problem of a row.

#include <algorithm>

#include "ArdvexApp/state/BridgeAppState.h"
#include "ArdvexApp/state/control/EndpointHostRules.h"
#include "ArdvexApp/state/model/PortText.h"
#include "ArdvexApp/state/model/UrlAuthority.h"
#include "platform/text/LocalizedSearch.h"
#include "platform/text/TextNormalization.h"

namespace ardvex::app {

// Pins the transport to the named interface, or to none when no name is given. With the engine
// enabled, the change takes effect through a disconnect and a restart; otherwise it is only saved
// and reported.
void BridgeAppState::selectNetworkInterface(const std::optional<std::string>& name) {
  assertGuiThread();
  if (isUILocked()) {
    beep();
    return;
  }
  std::optional<std::string> choice = name;
  // A name that is not in the current list falls back to no pinned interface.
  if (choice && std::none_of(networkInterfaces().begin(), networkInterfaces().end(),
                             [&](const NetworkInterfaceInfo& info) { return info.name == *choice; })) {
    choice.reset();
  }
  // Compared after the fallback, so an unknown name while nothing is pinned neither saves nor
  // restarts.
  if (choice == selectedNetworkInterfaceID()) return;
  setSelectedNetworkInterfaceID(choice);
  saveConfiguration();
  const auto selected = selectedNetworkInterface();
  const std::string label = selected ? selected->displayName() : std::string("Any");
  if (!engineEnabled()) {
    setStatusText("Network interface set to " + label);
    logStatus("Network interface set to " + label);
    return;
  }
  logStatus("Network interface changed to " + label + "; restarting UDP socket");
  setStatusText("Restarting on interface " + label + "...");
  // Passing true keeps the audio engine and its exclusive device access through the restart. The
  // engineEnabled test has to come before this call, which clears that flag.
  disconnectEngine(true);
  restartConnections(true);
}

// A pinned interface is advertised alone, and if it cannot be found nothing is advertised in its
// place. Without one, interfaces on a peer's subnet come first.
std::vector<NetworkInterfaceInfo> BridgeAppState::advertisedNetworkInterfaces() const {
  if (selectedNetworkInterfaceID()) {
    if (auto selected = selectedNetworkInterface()) return {*selected};
    return {};
  }
  const auto names = peerSubnetInterfaceNames();
  auto interfaces = networkInterfaces();
  std::stable_sort(interfaces.begin(), interfaces.end(),
                   [&](const NetworkInterfaceInfo& a, const NetworkInterfaceInfo& b) {
                     return interfaceAdvertisingOrder(a, b, names);
                   });
  return interfaces;
}

std::set<std::string> BridgeAppState::peerSubnetInterfaceNames() const {
  std::set<std::string> names;
  const auto peers = activePeerIPv4Addresses();
  if (peers.empty()) return names;
  for (const auto& network : enumerateLocalIPv4Networks()) {
    for (uint32_t peer : peers) {
      if (((peer ^ network.addressBits) & network.netmaskBits) == 0) {
        names.insert(network.interfaceName);
        break;
      }
    }
  }
  return names;
}

// Rows that are disabled, or that neither receive nor transmit, do not influence the advertising
// order. Two rows with the same peer address count once.
std::set<uint32_t> BridgeAppState::activePeerIPv4Addresses() const {
  std::set<uint32_t> addresses;
  for (const auto& row : connections()) {
    if (!row.enabled || !(row.receiveEnabled || row.transmitEnabled)) continue;
    if (auto address = peerIPv4Address(row)) addresses.insert(*address);
  }
  return addresses;
}

// No lookup is made here: a row whose host is a name rather than an IPv4 literal gives nothing and
// so has no say in the order.
std::optional<uint32_t> BridgeAppState::peerIPv4Address(const ArdvexConnection& row) {
  return ipv4HostOrder(normalizedHost(row.host));
}

// A strict ordering, as the sort needs: subnet membership decides first, and the display names
// only between two interfaces that are equal in it.
bool BridgeAppState::interfaceAdvertisingOrder(const NetworkInterfaceInfo& a, const NetworkInterfaceInfo& b,
                                               const std::set<std::string>& peerSubnetNames) {
  const bool inA = peerSubnetNames.contains(a.name);
  const bool inB = peerSubnetNames.contains(b.name);
  if (inA != inB) return inA;
  return platform::localizedStandardCompare(a.displayName(), b.displayName()) < 0;
}

// A blank local name falls back to the first advertised address, and the result is empty when
// there is none. localStreamID derives new stream IDs from this text as well.
std::string BridgeAppState::effectiveLocalName() const {
  std::string name = platform::trimmingWhitespaceAndNewlines(localName());
  if (!name.empty()) return name;
  const auto addresses = advertisedLocalAddresses();
  if (addresses.empty()) return {};
  return platform::trimmingWhitespaceAndNewlines(addresses.front());
}

// Gives the first problem only, the host before the port, or nothing when the endpoint is usable.
// A row with UDP matching needs neither typed in, so it is not checked.
std::optional<std::string> BridgeAppState::directEndpointConfigIssue(const ArdvexConnection& row) const {
  if (row.udpMatchEnabled) return std::nullopt;
  if (normalizedHost(row.host).empty()) return "Ardvex IP is required";
  if (!parseUDPPort(row.port)) return "Invalid UDP Port";
  return std::nullopt;
}

}  // namespace ardvex::app
