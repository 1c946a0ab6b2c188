// A matched peer onto the transport: its usable endpoints as candidates,
// the media endpoint chosen (this machine's own IPv4 network first), the
// connection's secure session handed on when it was made under the same
// credential, and a handshake to every candidate; later, the candidates
// that did not answer dropped.

#include "ArdvexApp/state/BridgeAppState.h"
#include "ArdvexApp/state/control/EndpointHostRules.h"
#include "ArdvexApp/state/matching/UDPMatchRouteCandidates.h"
#include "ArdvexCore/wire/EndpointKeyFormat.h"
#include "ArdvexCore/wire/NativeHandshakeV2.h"

namespace ardvex::app {

// Runs on the GUI thread and does nothing if the connection is gone, disabled or not set to use
// matching. The order matters: each candidate gets its encryption rule and any reusable session
// before routes are updated and handshakes go out.
void BridgeAppState::routeUDPMatchPeer(const UDPMatchPeer& peer, const Uuid& id) {
  assertGuiThread();
  auto index = indexOfConnection(id);
  if (!index) return;
  {
    const auto& row = connections()[*index];
    if (!row.enabled || !row.udpMatchEnabled) return;
  }
  // Loopback endpoints of the peer are let in only when this machine itself advertises nothing but
  // loopback.
  const bool allowLoopback = UDPMatchRouteCandidates::onlyLoopback(advertisedLocalAddresses());
  const auto candidates = UDPMatchRouteCandidates::fromPeer(peer, allowLoopback);
  if (candidates.empty()) {
    markConnectionDisconnected(id, "UDP Match invalid endpoint");
    return;
  }
  std::vector<std::string> keys;
  for (const auto& c : candidates) keys.push_back(c.key);
  // Replaces the keys of an earlier match; pruneUDPMatchCandidates later works from this list.
  tables_.udpMatchCandidateKeysByConnectionID[id] = keys;

  // Only the selected interface's network counts when it has one.
  auto networks = localIPv4Networks();
  if (auto selected = selectedNetworkInterface()) {
    auto own = std::find_if(networks.begin(), networks.end(),
                            [&](const LocalIPv4Network& n) { return n.interfaceName == selected->name; });
    if (own != networks.end()) networks = {*own};
  }
  const UDPMatchRouteCandidate* media = nullptr;
  for (const auto& c : candidates) {
    // A host that is not IPv4 cannot match a local network, but can still become the media
    // endpoint as the first candidate.
    auto bits = ipv4HostOrder(c.host);
    if (!bits) continue;
    const bool onLAN = std::any_of(networks.begin(), networks.end(), [&](const LocalIPv4Network& n) {
      return ((*bits ^ n.addressBits) & n.netmaskBits) == 0;
    });
    if (onLAN) {
      media = &c;
      break;
    }
  }
  const bool directLAN = media != nullptr;
  // media points into candidates, so that vector must not change before the last use in the log
  // line.
  if (!directLAN) media = &candidates.front();
  tables_.dynamicConnectionEndpointKeys[id] = media->key;
  if (directLAN) tables_.lastPrivateMediaEndpointConfirmedAt[id] = monotonicSeconds();

  {
    auto row = connections()[*index];
    row.status = ArdvexConnectionStatus::validating;
    row.statusReason = "Waiting for handshake";
    replaceConnection(*index, std::move(row));
  }

  // Read again after the replacement, so that the password and encryption come from the row now
  // stored.
  const auto& row = connections()[*index];
  const auto credential = wire::NativeHandshakeV2::credential(row.password, row.encryption);
  const AuthenticatedSecureSession* reusable = nullptr;
  if (auto stored = tables_.secureSessionByConnectionID.find(id); stored != tables_.secureSessionByConnectionID.end()) {
    // A session made under another password or encryption setting has a different tag and is not
    // reused; the handshake then has to make a new one. The pointer refers to the table's own
    // entry, which must stay in place through the loop below.
    if (wire::NativeHandshakeV2::credentialsEqual(stored->second.credentialTag, credential)) reusable = &stored->second;
  }
  for (const auto& c : candidates) {
    transport_->addRemoteCandidate(transport::DirectCandidate{"udp", c.host, c.port});
    const auto& current = connections()[*index];
    if (!current.encryption) continue;
    // Without a session yet the handshake installs one; until then the
    // endpoint must carry no plain audio.
    transport_->setEndpointEncryptionRequired(c.key, true);
    if (reusable) transport_->setEndpointSessions(c.host, c.port, reusable->pair.send(), {reusable->pair.receive()});
  }
  refreshAudioFilter();
  updateAudioRoutes();
  const double now = monotonicSeconds();
  for (const auto& c : candidates) {
    // The row is looked up anew for each candidate, so a connection that has gone in the meantime
    // is skipped.
    if (auto current = indexOfConnection(id)) sendControlMessage(connections()[*current], now, false, c.key);
  }
  restartTask(handshakeTask_, std::chrono::milliseconds(0), [this] { handshakeResendLoop(); });

  std::string line = "UDP Match: routing " + connections()[*index].name + " → " + std::to_string(candidates.size()) +
                     " candidate(s), media " + media->key;
  line += directLAN ? " (direct-LAN)" : ", primary " + candidates.front().key;
  logStatus(line);
}

// Keeps the endpoint that answered and takes the others off the transport. With fewer than two
// keys there is nothing to drop, which also makes a repeated call for the same connection return
// early.
void BridgeAppState::pruneUDPMatchCandidates(const Uuid& id, const std::string& confirmedKey) {
  assertGuiThread();
  auto entry = tables_.udpMatchCandidateKeysByConnectionID.find(id);
  if (entry == tables_.udpMatchCandidateKeysByConnectionID.end() || entry->second.size() < 2) return;
  for (const auto& key : entry->second) {
    if (key == confirmedKey) continue;
    // A key that does not parse cannot be removed from the transport, but still leaves the list
    // below.
    if (auto endpoint = wire::EndpointKeyFormat::parseEndpointKey(key)) {
      transport_->removeEndpoint(endpoint->host, endpoint->port);
    }
  }
  entry->second = {confirmedKey};
}

}  // namespace ardvex::app
