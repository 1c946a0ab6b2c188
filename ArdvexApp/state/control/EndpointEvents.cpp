// The three transport events that concern one endpoint and need a short
// answer: a STUN answer for name matching, a handshake retry that is due,
// and sealed datagrams that keep failing to open.

#include <algorithm>

#include "ArdvexApp/state/BridgeAppState.h"

namespace ardvex::app {

void BridgeAppState::addPendingSTUNRequest(const PendingSTUNRequests::TransactionID& transactionID,
                                           PendingSTUNRequests::Completion completion) {
  assertGuiThread();
  pendingSTUNRequests_.add(transactionID, std::move(completion));
}

bool BridgeAppState::cancelPendingSTUNRequest(const PendingSTUNRequests::TransactionID& transactionID) {
  assertGuiThread();
  return pendingSTUNRequests_.cancel(transactionID);
}

void BridgeAppState::handleSTUNResponse(const std::vector<uint8_t>& datagram) {
  assertGuiThread();
  ++stunResponsesHeard_;
  pendingSTUNRequests_.answer(datagram);
}

void BridgeAppState::handleHandshakeRetryNeeded(const std::string& endpointKey) {
  assertGuiThread();
  // A retry the transport queued before this side stopped it: a send now
  // would open the stopped transport's socket again.
  if (!isRunning()) return;
  const auto& candidates = tables_.udpMatchCandidateKeysByConnectionID;
  for (const auto& row : connections()) {
    bool owns = endpointKeyForConnection(row) == endpointKey;
    if (!owns) {
      auto found = candidates.find(row.id);
      owns = found != candidates.end() &&
             std::find(found->second.begin(), found->second.end(), endpointKey) != found->second.end();
    }
    if (!owns) continue;
    // Copied: sending may publish a changed list.
    const ArdvexConnection target = row;
    sendControlMessage(target, monotonicSeconds(), false, endpointKey);
    return;
  }
}

void BridgeAppState::handleDecryptFailure(const std::string& endpointKey) {
  assertGuiThread();
  const auto& rows = connections();
  for (size_t i = 0; i < rows.size(); ++i) {
    if (endpointKeyForConnection(rows[i]) != endpointKey) continue;
    // The first warning a row has wins.
    if (rows[i].status == ArdvexConnectionStatus::warning) return;
    auto row = rows[i];
    row.status = ArdvexConnectionStatus::warning;
    row.statusReason = "Password/decrypt mismatch";
    replaceConnection(i, row);
    logStatus("Encryption: " + row.name + " decrypt failed — Password likely doesn't match peer's");
    platform_.systemLog(platform::SystemLog::Level::error,
                        "decrypt mismatch for " + row.name + " at " + endpointKey);
    return;
  }
}

}  // namespace ardvex::app
