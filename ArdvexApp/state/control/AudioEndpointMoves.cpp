// A stream's audio arriving from a new endpoint. Audio proves nothing
// about its sender, so it never moves the row: the row follows a peer that
// moved (a NAT mapping that changed, a UDP Match peer on another candidate)
// once the peer's control messages from there prove the endpoint
// (PathValidation.cpp). Audio from the row's endpoint, or from one its peer
// proved, is the peer's; any other sender is refused.
//
// A refused (stream, endpoint) pair goes into the filter snapshot, so the
// receive thread drops what that endpoint sends of the stream and neither
// rebinds the engine nor reports the move again; the engine is bound back
// to the row's own endpoint. Without that the refused sender keeps feeding
// the stream, and every alternation with the real peer moves it again. A
// row keeps at most kRefusedAudioEndpointsPerRow pairs.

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
  const double now = monotonicSeconds();
  if (isPathValidated(row, endpointKey, now)) return;
  const auto expected = endpointKeyForConnection(row);
  const std::string from = expected.value_or("none");

  auto& refused = tables_.refusedAudioEndpointsByConnectionID[*id];
  // Only the first refusal of a pair reaches here: the receive thread
  // drops the pair's traffic once the filter below is published.
  if (refused.contains({streamID, endpointKey})) return;
  if (refused.size() >= kRefusedAudioEndpointsPerRow) refused.erase(refused.begin());
  refused.emplace(streamID, endpointKey);
  const auto problem = audioEndpointMoveProblem(endpointKey, row);
  // A sender at another address marks a row that is not yet live; a live
  // row is not the business of a datagram nobody vouched for.
  if (problem && !isTwoWayControlConfirmed(row.id, now) &&
      (row.status != ArdvexConnectionStatus::warning || row.statusReason != "Endpoint mismatch")) {
    auto marked = row;
    marked.status = ArdvexConnectionStatus::warning;
    marked.statusReason = "Endpoint mismatch";
    replaceConnection(*index, marked);
    resetConnectionRuntime(*id, true);
    setStatusText("Connection endpoint mismatch");
  }
  refreshAudioFilter();
  if (expected) engine_->bindStreamEndpoint(streamID, *expected);
  logStatus("Refused audio endpoint move for stream " + std::to_string(streamID) + " from " + from + " to " +
            endpointKey + ": " + problem.value_or("the endpoint has not answered a challenge"));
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
