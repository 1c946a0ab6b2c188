// Starting and stopping rows' name matches, and the reports every session
// outcome goes through.

#include <set>

#include "ArdvexApp/state/BridgeAppState.h"
#include "ArdvexApp/state/matching/InternetServices.h"
#include "ArdvexApp/state/matching/UDPMatchDeployment.h"
#include "ArdvexApp/state/matching/UDPMatchSession.h"
#include "ArdvexApp/state/matching/codec/TrimmedText.h"
#include "ArdvexApp/state/matching/codec/UDPMatchPasswordHash.h"
#include "ArdvexCore/wire/EndpointKeyFormat.h"
#include "platform/http/QtHttpClient.h"

namespace ardvex::app {
platform::HttpClient& BridgeAppState::httpClient() {
  assertGuiThread();
  if (!udpMatch_.http) {
    udpMatch_.http = platform_.http ? platform_.http : std::make_shared<platform::QtHttpClient>();
  }
  return *udpMatch_.http;
}

std::optional<std::set<std::string>> BridgeAppState::hostAddressResolverAnswer(const std::string& host) {
  assertGuiThread();
  return hostResolver_->addresses(host, monotonicSeconds());
}

// A base URL set by the platform wins over the deployment's even when it is blank, because
// value_or() falls back only when there is none; udpMatchMissingService() picks its URL the same
// way, so both judge the same text.
std::optional<std::string> BridgeAppState::udpMatchURL(const std::string& path) const {
  return UDPMatchClient::url(platform_.udpMatchServerBaseURL.value_or(UDPMatchDeployment::serverBaseURL()), path);
}

// Restarts the row's match from nothing. The old session, its candidates and its registration go
// first, even when the row turns out to be disabled, so a call after an edit is enough to end a
// match that was switched off. Each check after that returns before a session exists. A missing
// service or a bad URL marks the row disconnected here, while a configuration issue is only
// logged.
void BridgeAppState::startUDPMatch(const ArdvexConnection& row) {
  assertGuiThread();
  stopUDPMatch(row.id, true);
  if (!row.enabled || !row.udpMatchEnabled) return;
  if (!isRunning()) return;
  if (auto issue = connectionConfigIssue(row)) {
    logStatus("UDP Match skipped for " + (row.name.empty() ? std::string("Connection") : row.name) + ": " + *issue);
    return;
  }
  UDPMatchSession::Parameters parameters;
  parameters.connectionID = row.id;
  parameters.localName = trimmedText(localName());
  parameters.peerName = trimmedText(row.name);
  // activeMediaListenPort_ wins when it is set. The number is copied into the parameters, so a
  // session keeps it until the next start.
  parameters.listenPort = activeMediaListenPort_.value_or(effectiveUDPListenPort());
  parameters.passwordHash = udpMatchPasswordHash(row.password);
  parameters.localAddresses = advertisedLocalAddresses();
  // A deployment that names no service is no invalid one: the row says
  // which service is missing, and nothing is asked of the network.
  if (auto missing = udpMatchMissingService()) {
    markConnectionDisconnected(row.id, *missing);
    logStatus("UDP Match skipped for " + parameters.peerName + ": " + *missing + " (" +
              InternetServices::kFileName + ")");
    return;
  }
  auto registerURL = udpMatchURL("/udp-match/register");
  auto pollURL = udpMatchURL("/udp-match/poll");
  if (!registerURL || !pollURL) {
    markConnectionDisconnected(row.id, "UDP Match server URL invalid");
    logStatus("UDP Match skipped for " + parameters.peerName + ": server URL is invalid");
    return;
  }
  parameters.registerURL = *registerURL;
  parameters.pollURL = *pollURL;
  // The row is looked up by ID because the argument need not be the table's own element. When the
  // ID is not in the table, only the status change is skipped and the session still starts.
  if (auto index = indexOfConnection(row.id)) {
    auto updated = connections()[*index];
    updated.status = ArdvexConnectionStatus::validating;
    updated.statusReason = "UDP Match finding peer";
    replaceConnection(*index, std::move(updated));
  }
  auto session = std::make_shared<UDPMatchSession>(*this, std::move(parameters));
  // Entered before start(), so that a stop reached from inside start() would already find the
  // session to cancel.
  udpMatch_.tasks[row.id] = session;
  session->start();
}

std::optional<std::string> BridgeAppState::udpMatchMissingService() const {
  // Trimmed, so a base URL of nothing but spaces counts as not configured. The STUN list is only
  // tested for having entries.
  const bool server = !trimmedText(platform_.udpMatchServerBaseURL.value_or(UDPMatchDeployment::serverBaseURL())).empty();
  const bool stun = !platform_.stunServers.value_or(UDPMatchDeployment::stunServers()).empty();
  if (server && stun) return std::nullopt;
  if (!server && !stun) return "UDP Match server and STUN servers not configured";
  return server ? "STUN servers not configured" : "UDP Match server not configured";
}

void BridgeAppState::stopUDPMatch(const ArdvexConnection& row, bool notify) { stopUDPMatch(row.id, notify); }

// Takes a match apart in order: the session is cancelled, its candidates leave the transport, the
// row's tables are cleared and, only with `notify`, the registration is closed. Each step accepts
// a missing entry, so a row that never matched can be stopped too. Without `notify` the client ID
// stays in clientIDs, and a later stop with it can still close the registration.
void BridgeAppState::stopUDPMatch(const Uuid& id, bool notify) {
  assertGuiThread();
  if (auto task = udpMatch_.tasks.find(id); task != udpMatch_.tasks.end()) {
    // Cancelled before the map lets go of it: a request in flight may keep the session alive past
    // the erase, and the flag is what keeps it quiet then.
    task->second->cancel();
    udpMatch_.tasks.erase(task);
  }
  // The row's candidates leave the transport unless another row uses the
  // same endpoint: re-matches would otherwise pile endpoints up that the
  // transport keeps retrying for ever.
  if (auto keys = tables_.udpMatchCandidateKeysByConnectionID.find(id);
      keys != tables_.udpMatchCandidateKeysByConnectionID.end()) {
    // Keys in use are those matched for other rows and those of the other rows' own endpoints. If
    // this row holds k1 and k2 and another row holds k2, only k1 is removed from the transport.
    std::set<std::string> usedElsewhere;
    for (const auto& [other, otherKeys] : tables_.udpMatchCandidateKeysByConnectionID) {
      if (other != id) usedElsewhere.insert(otherKeys.begin(), otherKeys.end());
    }
    for (const auto& row : connections()) {
      if (row.id == id) continue;
      if (auto key = endpointKeyForConnection(row)) usedElsewhere.insert(*key);
    }
    for (const auto& key : keys->second) {
      if (usedElsewhere.contains(key)) continue;
      if (auto endpoint = wire::EndpointKeyFormat::parseEndpointKey(key)) {
        transport_->removeEndpoint(endpoint->host, endpoint->port);
      }
    }
  }
  tables_.dynamicConnectionEndpointKeys.erase(id);
  tables_.lastPrivateMediaEndpointConfirmedAt.erase(id);
  // Must come after the loop above, since `keys` points into this table.
  tables_.udpMatchCandidateKeysByConnectionID.erase(id);
  if (!notify) return;
  auto clientID = udpMatch_.clientIDs.find(id);
  if (clientID == udpMatch_.clientIDs.end()) return;
  // Copied first because the erase destroys the string behind `clientID`. The entry is gone before
  // the close is sent, so a second stop sends no second close.
  const std::string value = clientID->second;
  udpMatch_.clientIDs.erase(clientID);
  closeUDPMatchRegistration(*this, value);
}

// The IDs are collected first because stopUDPMatch() erases from `tasks`, which would invalidate
// the iterator of a loop running over the map itself.
void BridgeAppState::stopAllUDPMatches() {
  assertGuiThread();
  std::vector<Uuid> ids;
  for (const auto& [id, task] : udpMatch_.tasks) ids.push_back(id);
  for (const auto& id : ids) stopUDPMatch(id, true);
}

void BridgeAppState::reportSTUNDiscoveryFailure(const Uuid& id, const std::string& peerName) {
  assertGuiThread();
  markConnectionDisconnected(id, "Couldn't find public address (STUN)");
  logStatus("UDP Match for " + peerName + ": STUN reflexive-endpoint discovery failed (UDP blocked?)");
}

// The description goes to the log alone; the row shows the same fixed text whatever the cause.
void BridgeAppState::reportUDPMatchFailure(const Uuid& id, const std::string& description) {
  assertGuiThread();
  markConnectionDisconnected(id, "UDP Match failed");
  logStatus("UDP Match failed: " + description);
}

}  // namespace ardvex::app
