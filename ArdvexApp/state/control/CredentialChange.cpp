// What a peer proved under a row's credentials, withdrawn when they stop
// counting: the peer said BYE, or this side changed the row's password
// while it runs. The row's two-way confirmation and activity go, its peer
// stream is unbound (so the filter and the routes no longer take its
// audio) and its secure session leaves the table and the transport. Only a
// handshake that passes the gates brings them back. The callers rebuild the
// filter and the routes.

#include <algorithm>
#include <set>

#include "ArdvexApp/state/BridgeAppState.h"
#include "ArdvexCore/wire/EndpointKeyFormat.h"

namespace ardvex::app {

void BridgeAppState::withdrawPeerProof(const ArdvexConnection& row) {
  assertGuiThread();
  const Uuid& id = row.id;
  if (auto stats = tables_.connectionStats.find(id); stats != tables_.connectionStats.end()) {
    stats->second.twoWayControlConfirmedAt = 0;
    stats->second.lastActivityAt = 0;
  }
  tables_.outstandingLinkProbeTimestampsByConnectionID.erase(id);
  std::erase_if(tables_.connectionStreamIDs, [&](const auto& entry) { return entry.second == id; });
  if (tables_.secureSessionByConnectionID.erase(id) > 0) {
    std::set<std::string> keys;
    if (auto key = endpointKeyForConnection(row)) keys.insert(*key);
    if (auto learned = tables_.dynamicConnectionEndpointKeys.find(id); learned != tables_.dynamicConnectionEndpointKeys.end()) {
      keys.insert(learned->second);
    }
    // The endpoint's encryption mark stays: nothing goes out in the clear
    // in place of what was sealed.
    for (const auto& key : keys) {
      if (auto endpoint = wire::EndpointKeyFormat::parseEndpointKey(key)) {
        transport_->setEndpointSessions(endpoint->host, endpoint->port, std::nullopt, {});
      }
    }
  }
}

void BridgeAppState::withdrawCredentialProof(const ArdvexConnection& oldRow) {
  assertGuiThread();
  const Uuid& id = oldRow.id;
  const bool proven = std::any_of(tables_.connectionStreamIDs.begin(), tables_.connectionStreamIDs.end(),
                                  [&](const auto& entry) { return entry.second == id; });
  // A peer that accepted the old credentials would go on counting this
  // side's probe answers as proof and refusing its new handshakes as
  // forgeries: a goodbye under the old ones tells it the session ended.
  if (proven) {
    for (int i = 0; i < 3; ++i) sendControlMessage(oldRow, monotonicSeconds(), true);
  }
  withdrawPeerProof(oldRow);
  // Probe answers prove a path, not a password: until the peer's handshake
  // passes under the new credentials, they confirm nothing (the mark goes
  // with the first message that does).
  tables_.peerByeControlTimestampByConnectionID[id] = 0;
}

}  // namespace ardvex::app
