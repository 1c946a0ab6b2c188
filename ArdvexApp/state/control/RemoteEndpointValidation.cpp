// What a new source endpoint is: the peer of a row at the address the row
// expects, the peer of a row at another address, or a stranger. Grading
// only: the handshake gates and the audio filter decide what is accepted.
//
// The transport reports the host as the dual-stack socket sees it
// ("::ffff:10.0.0.2"); it is compared in its normalised form, and the
// endpoint text is the transport's own key ("10.0.0.2:5000",
// "[fe80::1]:5000") so it meets the keys learnt elsewhere. Host names are
// answered from the resolver's cache only: an unauthenticated datagram must
// never block the GUI thread on a lookup.

#include "ArdvexApp/state/BridgeAppState.h"
#include "ArdvexApp/state/control/EndpointHostRules.h"
#include "ArdvexApp/state/matching/UDPMatchDeployment.h"
#include "ArdvexApp/state/model/UrlAuthority.h"
#include "ArdvexCore/policies/ArdvexLinkHealthWarning.h"
#include "ArdvexCore/wire/EndpointKeyFormat.h"

namespace ardvex::app {
namespace {

bool isAddressLiteral(const std::string& host) { return isIPv4Literal(host) || isIPv6Literal(host); }

// A STUN server answering the public-endpoint discovery is a new source to
// the transport, but no stranger sending audio. Its name is matched through
// the answers the discovery itself had resolved.
bool isSTUNServer(BridgeAppState& state, const std::string& host, uint16_t port) {
  const auto servers = state.platform().stunServers.value_or(UDPMatchDeployment::stunServers());
  for (const auto& [name, serverPort] : servers) {
    if (serverPort != port) continue;
    if (wire::EndpointKeyFormat::normalizedHost(name) == host) return true;
    if (auto answer = state.hostAddressResolverAnswer(name); answer && answer->contains(host)) return true;
  }
  return false;
}

}  // namespace

void BridgeAppState::validateRemoteEndpoint(const std::string& reportedHost, uint16_t port) {
  assertGuiThread();
  const std::string host = wire::EndpointKeyFormat::normalizedHost(reportedHost);
  const std::string endpoint = wire::EndpointKeyFormat::endpointKey(host, port);
  const auto& learnedKeys = tables_.dynamicConnectionEndpointKeys;
  auto learnedFor = [&](const Uuid& id) -> std::optional<std::string> {
    auto found = learnedKeys.find(id);
    if (found == learnedKeys.end()) return std::nullopt;
    return found->second;
  };
  // The configured host names the source: the same literal, or a name whose
  // cached addresses hold it.
  auto configuredHostIs = [&](const std::string& configured) {
    if (configured.empty()) return false;
    if (configured == host) return true;
    return !isAddressLiteral(configured) && resolveHostAddresses(configured).contains(host);
  };

  std::optional<size_t> index;
  const auto& rows = connections();
  for (size_t i = 0; i < rows.size() && !index; ++i) {
    const auto learned = learnedFor(rows[i].id);
    if (configuredHostIs(normalizedHost(rows[i].host))) {
      index = i;
    } else if (learned && *learned == endpoint) {
      index = i;
    } else if (rows[i].udpMatchEnabled && learned) {
      if (auto split = splitEndpointKey(*learned); split && split->host == host) index = i;
    }
  }

  if (!index) {
    if (unknownSourceWarning()) return;  // once until a row is accepted
    if (isSTUNServer(*this, host, port)) return;
    setUnknownSourceWarning(true);
    setStatusText("Audio packets arriving from unconfigured source " + endpoint);
    logStatus("Audio packets from unconfigured source " + endpoint + " — add a Connection row to receive");
    return;
  }
  auto row = rows[*index];
  if (!row.enabled) return;

  const std::string configured = normalizedHost(row.host);
  const bool hasHost = !configured.empty();
  const auto learned = learnedFor(row.id);
  const bool learnedMatches = learned && *learned == endpoint;
  const bool accepted = !hasHost || learnedMatches || configuredHostIs(configured);

  if (accepted) {
    const std::string reason =
        !hasHost && !learnedMatches ? "Connected via learned endpoint " + endpoint : std::string("Connected");
    bool known = false;
    for (const auto& entry : tables_.connectionStreamIDs) known = known || entry.second == row.id;
    const bool confirmed = isTwoWayControlConfirmed(row.id, monotonicSeconds());
    const bool configurationError = ArdvexLinkHealthWarning::isConfigurationError(row.statusReason);
    if (known && confirmed && !configurationError) {
      if (row.status != ArdvexConnectionStatus::subscribed || row.statusReason != reason) {
        row.status = ArdvexConnectionStatus::subscribed;
        row.statusReason = reason;
        platform_.systemLog(platform::SystemLog::Level::debug, "status setter: validateRemoteEndpoint → " + row.name +
                                                                   ".subscribed (" + host + ":" + std::to_string(port) +
                                                                   ")");
        storeRow(*index, row);
        logStatus("Status → Connected (" + row.name + ") via endpoint validation " + endpoint);
      }
    } else if (!configurationError && row.status != ArdvexConnectionStatus::warning) {
      row.status = ArdvexConnectionStatus::validating;
      row.statusReason = "Waiting for endpoint validation";
      storeRow(*index, row);
    }
    setUnknownSourceWarning(false);
  } else if (isTwoWayControlConfirmed(row.id, monotonicSeconds())) {
    // A live row is not graded down by a datagram nobody vouched for.
    if (refusalLog_.admit("endpoint differs", monotonicSeconds())) {
      logStatus("Connection endpoint differs: expected Ardvex IP " + configured + ", received " + endpoint +
                " — possible misconfigured or unknown participant");
    }
  } else if (row.status != ArdvexConnectionStatus::warning || row.statusReason != "Endpoint mismatch") {
    row.status = ArdvexConnectionStatus::warning;
    row.statusReason = "Endpoint mismatch";
    storeRow(*index, row);
    setStatusText("Connection at " + endpoint + " is not the configured Ardvex IP " + configured);
    logStatus("Connection endpoint differs: expected Ardvex IP " + configured + ", received " + endpoint +
              " — possible misconfigured or unknown participant");
  }

  // The row's learned endpoint stays: a datagram of any content, from any
  // port of any host, proves nothing. The peer's own control messages move
  // the row back to its configured address once they come from there
  // (PathValidation.cpp).
}

}  // namespace ardvex::app
