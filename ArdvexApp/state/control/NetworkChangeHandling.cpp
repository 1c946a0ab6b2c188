// A change of the machine's network configuration, answered once per
// burst of reports (0.5 s after the last): pending handshakes retried at
// once, the interfaces rescanned, and the running connection kept whenever
// nothing it depends on provably changed; otherwise the UDP transport
// restarts while the audio engine, the learnt peer streams and the matched
// endpoints stay.
//
// Kept: a pinned interface still present with the same address, or on
// "Any" a route from this machine to every active peer with a numeric
// address (IPv6 peers too: the split takes "[fe80::1]:5000" apart).

#include "ArdvexApp/state/BridgeAppState.h"
#include "ArdvexApp/state/control/EndpointHostRules.h"

namespace ardvex::app {
namespace {

bool isActive(const ArdvexConnection& row) { return row.enabled && (row.receiveEnabled || row.transmitEnabled); }

std::set<std::string> interfaceNames(const std::vector<NetworkInterfaceInfo>& interfaces) {
  std::set<std::string> names;
  for (const auto& info : interfaces) names.insert(info.name);
  return names;
}

}  // namespace

void BridgeAppState::onNetworkChangeTask() {
  assertGuiThread();
  restartTask(networkChangeDebounceTask_, kNetworkChangeDebounce, [this] {
    // Clearing the field ends this closure: keep what is needed on the stack.
    auto* self = this;
    self->networkChangeDebounceTask_.reset();
    self->handleNetworkChange();
  });
}

void BridgeAppState::handleNetworkChange() {
  assertGuiThread();
  transport_->retryHandshakesNow();
  const auto namesBefore = interfaceNames(networkInterfaces());
  const auto selectionBefore = selectedNetworkInterfaceID();
  const auto pinnedBefore = selectedNetworkInterface();
  refreshNetworkInterfaces();
  std::string line = "Network configuration changed; interfaces refreshed";
  if (interfaceNames(networkInterfaces()) != namesBefore) line += " (list changed)";
  if (selectedNetworkInterfaceID() != selectionBefore) line += " (selection changed)";
  logStatus(line);
  if (!engineEnabled()) {
    setStatusText("Network interfaces refreshed");
    return;
  }
  const auto pinned = selectedNetworkInterface();
  if (pinnedBefore && pinned && pinned->name == pinnedBefore->name && pinned->address == pinnedBefore->address) {
    logStatus("Pinned interface " + pinned->displayName() + " unaffected \u2014 connection preserved");
    return;
  }
  if (!pinned && everyActivePeerStillRoutable()) {
    logStatus("Network change on Any: every active peer still reachable \u2014 connection preserved");
    return;
  }
  const std::string text =
      "Network changed; restarting UDP on " + (pinned ? pinned->displayName() : std::string("Any")) + "...";
  setStatusText(text);
  logStatus(text);
  disconnectEngine(true);
  restartConnections(true);
}

bool BridgeAppState::everyActivePeerStillRoutable() const {
  std::vector<SplitEndpoint> peers;
  for (const auto& row : connections()) {
    if (!isActive(row)) continue;
    const auto key = endpointKeyForConnection(row);
    const auto split = key ? splitEndpointKey(*key) : std::nullopt;
    if (!split || !(isIPv4Literal(split->host) || isIPv6Literal(split->host))) continue;
    peers.push_back(*split);
  }
  if (peers.empty()) return false;
  for (const auto& peer : peers) {
    if (!localAddressForPeer(peer.host, peer.port)) return false;
  }
  return true;
}

std::optional<std::string> BridgeAppState::localAddressForPeer(const std::string& host, uint16_t port) const {
  if (platform_.localAddressForPeer) return platform_.localAddressForPeer(host, port);
  return transport::NativeDirectTransport::localAddressForPeer(host, port);
}

}  // namespace ardvex::app
