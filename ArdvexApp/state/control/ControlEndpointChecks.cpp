// Whose message is this, and does its source endpoint fit the row: the
// identity match, the row at an endpoint, the endpoint mismatch reasons,
// the refusal of a row, and what an accepted endpoint tells the transport.

#include "ArdvexApp/state/BridgeAppState.h"
#include "ArdvexApp/state/control/EndpointHostRules.h"
#include "ArdvexApp/state/model/PortText.h"
#include "ArdvexApp/state/model/UrlAuthority.h"
#include "ArdvexCore/policies/ArdvexControlIdentityMatchPolicy.h"
#include "ArdvexCore/wire/EndpointKeyFormat.h"
#include "platform/text/CaseFolding.h"
#include "platform/text/TextNormalization.h"

namespace ardvex::app {

// Decides which row a control message belongs to and whether its source endpoint suits that row.
// Identity goes by the bound stream first, then by name, and for a row with a host but no name by
// source port and address. The mismatch checks answer with a reason as text, where no value means
// the endpoint fits. A refusal purges the row's runtime state, stores a warning and then rebuilds
// filter and routes. The last helpers split an endpoint key for the transport and do nothing when
// it does not split.
bool BridgeAppState::connectionMatchesControlMessage(const ArdvexConnection& row,
                                                     const wire::NativeControlMessage& message,
                                                     const std::optional<std::string>& endpointKey) {
  if (ArdvexControlIdentityMatchPolicy::matchesIdentifier(connectionIDForStreamID(message.streamID), row.id)) return true;
  const std::string name = platform::trimmingWhitespaceAndNewlines(row.name);
  const std::string streamName = platform::trimmingWhitespaceAndNewlines(message.streamName);
  // Under UDP Match the name alone decides, and a row without one matches nothing but its bound
  // stream.
  if (row.udpMatchEnabled) return !name.empty() && platform::caseInsensitiveEquals(name, streamName);
  const std::string host = normalizedHost(row.host);
  if (host.empty()) return false;
  // A named row matches by name from any address; its port is checked later.
  if (!name.empty()) return platform::caseInsensitiveEquals(name, streamName);
  if (!endpointKey) return false;
  const auto source = splitEndpointKey(*endpointKey);
  const auto port = parseUDPPort(row.port);
  if (!source || !port || *port != source->port) return false;
  // A literal address is compared as text; only a host name goes to the resolver, where one
  // matching address among several is enough.
  if (isIPv4Literal(host) || isIPv6Literal(host)) {
    if (host == source->host) return true;
  } else if (resolveHostAddresses(host).contains(source->host)) {
    return true;
  }
  // The port has already matched here, so a differing address is still accepted within the same
  // local network.
  return isSameLocalIPv4Network(source->host, host);
}

// Looks at configured hosts and ports, not learned endpoints. The first enabled row wins when two
// share an endpoint.
std::optional<size_t> BridgeAppState::indexOfConnectionAtEndpoint(const std::string& endpointKey) const {
  const auto& rows = connections();
  for (size_t i = 0; i < rows.size(); ++i) {
    if (!rows[i].enabled) continue;
    const std::string host = normalizedHost(rows[i].host);
    const auto port = parseUDPPort(rows[i].port);
    if (host.empty() || !port) continue;
    if (wire::EndpointKeyFormat::endpointKey(host, *port) == endpointKey) return i;
  }
  return std::nullopt;
}

void BridgeAppState::refuseConnection(size_t index, const std::string& reason, const std::string& statusText) {
  {
    const auto& row = connections()[index];
    // A peer repeating the same refused message stops here, so the purge and the route rebuild run
    // once and not per message.
    if (row.status == ArdvexConnectionStatus::warning && row.statusReason == reason) return;
    purgeConnectionState(row.id);
  }
  // Read afresh after the purge, so the copy stored below does not bring back values from before
  // it.
  auto row = connections()[index];
  row.status = ArdvexConnectionStatus::warning;
  row.statusReason = reason;
  row.clearLiveFigures();
  storeRow(index, std::move(row));
  refreshAudioFilter();
  updateAudioRoutes();
  setStatusText(statusText);
}

void BridgeAppState::storeRow(size_t index, ArdvexConnection row) { replaceConnection(index, row.normalized()); }

std::optional<std::string> BridgeAppState::controlEndpointMismatchReason(const std::string& endpointKey,
                                                                         const ArdvexConnection& row) const {
  const auto source = splitEndpointKey(endpointKey);
  if (!source) return "invalid endpoint";
  const auto& learned = tables_.dynamicConnectionEndpointKeys;
  // An endpoint already learned for the row passes on an exact match, even if its port differs
  // from the configured one.
  if (auto found = learned.find(row.id); found != learned.end() && found->second == endpointKey) return std::nullopt;
  if (row.udpMatchEnabled) return udpMatchEndpointMismatchReason(source->host, source->port, endpointKey, row.id);
  if (normalizedHost(row.host).empty()) return std::nullopt;
  const auto port = parseUDPPort(row.port);
  if (!port) return "invalid configured UDP port";
  // Only the port is compared, not the host: a row set to port 5000 accepts that port from any
  // address, while 5001 yields "expected port 5000, received 5001".
  if (*port != source->port) {
    return "expected port " + std::to_string(*port) + ", received " + std::to_string(source->port);
  }
  return std::nullopt;
}

// The port is left unnamed because only hosts are compared: a candidate heard from another port
// still fits.
std::optional<std::string> BridgeAppState::udpMatchEndpointMismatchReason(const std::string& host, uint16_t,
                                                                          const std::string& endpointKey,
                                                                          const Uuid& id) const {
  std::vector<std::string> hosts;
  const auto& candidates = tables_.udpMatchCandidateKeysByConnectionID;
  if (auto found = candidates.find(id); found != candidates.end()) {
    for (const auto& key : found->second) {
      if (auto split = splitEndpointKey(key)) hosts.push_back(split->host);
    }
  }
  for (const auto& candidate : hosts) {
    if (candidate == host) return std::nullopt;
  }
  const auto& learned = tables_.dynamicConnectionEndpointKeys;
  const auto dynamic = learned.find(id);
  if (dynamic != learned.end()) {
    // The learned host stays acceptable after it has dropped out of the candidate list.
    if (auto split = splitEndpointKey(dynamic->second); split && split->host == host) return std::nullopt;
  }
  std::string expected;
  if (!hosts.empty()) {
    // Counts candidate keys that could be split, so one host listed with two ports counts as two.
    expected = "one of " + std::to_string(hosts.size()) + " UDP Match candidate(s)";
  } else if (dynamic != learned.end()) {
    expected = dynamic->second;
  } else {
    expected = "a resolved UDP Match endpoint";
  }
  return "expected " + expected + ", received " + endpointKey;
}

bool BridgeAppState::isPrivateMediaEndpointFresh(const Uuid& id, double now) const {
  auto found = tables_.lastPrivateMediaEndpointConfirmedAt.find(id);
  // The limit itself is already stale, and a row with no recorded confirmation is never fresh.
  // While this holds, acceptControlMessage keeps a private endpoint over a public one.
  return found != tables_.lastPrivateMediaEndpointConfirmedAt.end() && now - found->second < kPrivateMediaFreshSeconds;
}

std::set<std::string> BridgeAppState::resolveHostAddresses(const std::string& host) {
  // No answer from the resolver becomes an empty set, so the identity match finds no address and
  // falls back to the local network test.
  return hostResolver_->addresses(host, monotonicSeconds()).value_or(std::set<std::string>{});
}

// Called with the endpoint the message came from, which can differ from the key the row keeps when
// a fresh private endpoint is preferred.
void BridgeAppState::setTransportDestinationStreamID(const std::string& endpointKey, uint32_t streamID) {
  if (auto split = splitEndpointKey(endpointKey)) transport_->setDestinationStreamID(split->host, split->port, streamID);
}

void BridgeAppState::markTransportHandshakeConfirmed(const std::string& endpointKey) {
  if (auto split = splitEndpointKey(endpointKey)) transport_->markHandshakeConfirmed(split->host, split->port);
}

}  // namespace ardvex::app
