// Brings the transport's per-endpoint sessions back in line with the rows
// after a row's address, endpoint, encryption switch or password changed.

#include "ArdvexApp/state/BridgeAppState.h"
#include "ArdvexCore/wire/EndpointKeyFormat.h"
#include "ArdvexCore/wire/NativeHandshakeV2.h"

namespace ardvex::app {

void BridgeAppState::syncTransportEncryptionKeys() {
  assertGuiThread();
  auto& sessions = tables_.secureSessionByConnectionID;
  // In list order: of two rows behind one endpoint the later one's decision
  // is the one the transport keeps.
  for (const auto& row : connections()) {
    const auto key = endpointKeyForConnection(row);
    if (!key) continue;
    const auto endpoint = wire::EndpointKeyFormat::parseEndpointKey(*key);
    if (!endpoint) continue;
    // The endpoint's mark follows the switch: off, plain audio flows both
    // ways at once; on, nothing goes out in the clear from now on.
    if (!row.encryption) {
      transport_->setEndpointSessions(endpoint->host, endpoint->port, std::nullopt, {});
      transport_->setEndpointEncryptionRequired(*key, false);
      sessions.erase(row.id);
      continue;
    }
    transport_->setEndpointEncryptionRequired(*key, true);
    const auto found = sessions.find(row.id);
    if (found == sessions.end()) continue;  // the handshake installs one
    // A session made under an older password is not carried to a new
    // endpoint; the next handshake under the new password replaces it.
    const auto credential = wire::NativeHandshakeV2::credential(row.password, true);
    if (!wire::NativeHandshakeV2::credentialsEqual(found->second.credentialTag, credential)) continue;
    const auto& pair = found->second.pair;
    transport_->setEndpointSessions(endpoint->host, endpoint->port, pair.send(), {pair.receive()});
  }
}

}  // namespace ardvex::app
