// A stream's audio arriving from a new endpoint: followed when the row's
// peer plausibly moved (a NAT mapping that changed, a UDP Match peer on
// another candidate), refused otherwise.
//
// A refused (stream, endpoint) pair goes into the filter snapshot, so the
// receive thread drops what that endpoint sends of the stream and neither
// rebinds the engine nor reports the move again; the engine is bound back
// to the row's own endpoint. Without that the refused sender keeps feeding
// the stream, and every alternation with the real peer moves it again.

#include "ArdvexApp/state/BridgeAppState.h"
#include "ArdvexApp/state/control/EndpointHostRules.h"
#include "ArdvexApp/state/model/UrlAuthority.h"

namespace ardvex::app {

void BridgeAppState::handleAudioEndpointMove(uint32_t streamID, const std::string& endpointKey) {
  assertGuiThread();
  const auto id = connectionIDForStreamID(streamID);
  if (!id) return;
  const auto index = indexOfConnection(*id);
  if (!index) return;
  const ArdvexConnection row = connections()[*index];
  if (!row.enabled || !row.receiveEnabled) return;
  const auto expected = endpointKeyForConnection(row);
  if (expected && *expected == endpointKey) return;
  const std::string from = expected.value_or("none");

  if (auto problem = audioEndpointMoveProblem(endpointKey, row)) {
    // Only the first refusal of a pair reaches here: the receive thread
    // drops the pair's traffic once the filter below is published.
    if (!tables_.refusedAudioEndpointsByConnectionID[*id].emplace(streamID, endpointKey).second) return;
    if (row.status != ArdvexConnectionStatus::warning || row.statusReason != "Endpoint mismatch") {
      auto refused = row;
      refused.status = ArdvexConnectionStatus::warning;
      refused.statusReason = "Endpoint mismatch";
      replaceConnection(*index, refused);
      resetConnectionRuntime(*id, true);
      setStatusText("Connection endpoint mismatch");
    }
    refreshAudioFilter();
    if (expected) engine_->bindStreamEndpoint(streamID, *expected);
    logStatus("Refused audio endpoint move for stream " + std::to_string(streamID) + " from " + from + " to " +
              endpointKey + ": " + *problem);
    return;
  }

  tables_.dynamicConnectionEndpointKeys[*id] = endpointKey;
  setTransportDestinationStreamID(endpointKey, streamID);
  markTransportHandshakeConfirmed(endpointKey);
  syncTransportEncryptionKeys();
  refreshAudioFilter();
  updateAudioRoutes();
  setUnknownSourceWarning(false);
  logStatus("Authorized audio stream " + std::to_string(streamID) + " moved endpoint " + from + " -> " + endpointKey);
}

std::optional<std::string> BridgeAppState::audioEndpointMoveProblem(const std::string& endpointKey,
                                                                    const ArdvexConnection& row) {
  const auto source = splitEndpointKey(endpointKey);
  if (!source) return "invalid endpoint";
  const auto& learned = tables_.dynamicConnectionEndpointKeys;
  if (auto found = learned.find(row.id); found != learned.end() && found->second == endpointKey) return std::nullopt;
  if (row.udpMatchEnabled) return udpMatchEndpointMismatchReason(source->host, source->port, endpointKey, row.id);
  const std::string configured = normalizedHost(row.host);
  if (configured.empty()) return std::nullopt;
  if (isIPv4Literal(configured) || isIPv6Literal(configured)) {
    if (source->host == configured) return std::nullopt;
    return "expected Ardvex IP " + configured + ", received " + source->host;
  }
  // From the resolver's cache: the move is reported by whoever sends audio.
  if (resolveHostAddresses(configured).contains(source->host)) return std::nullopt;
  return "expected Ardvex host " + configured + ", received " + source->host;
}

}  // namespace ardvex::app
