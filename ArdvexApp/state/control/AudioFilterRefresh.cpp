// What the receive filter accepts: the peer streams bound to rows that are
// on and receive, and this machine's own stream of each such row (the
// transport drops audio addressed to any other non-zero stream). The
// publication itself, with the coalescers' slots made first, is the state
// core's (BridgeAppStateMetrics.cpp).

#include <algorithm>
#include <set>

#include "ArdvexApp/state/BridgeAppState.h"
#include "ArdvexApp/state/control/EndpointHostRules.h"
#include "ArdvexApp/state/model/UrlAuthority.h"

namespace ardvex::app {

std::optional<uint32_t> BridgeAppState::acceptedIncomingStreamID(uint32_t streamID, const Uuid& id) const {
  const auto& rows = connections();
  const auto row = std::find_if(rows.begin(), rows.end(), [&](const ArdvexConnection& r) { return r.id == id; });
  if (row == rows.end() || !row->enabled || !row->receiveEnabled) return std::nullopt;
  return streamID;
}

BridgeAppState::AudioFilterSets BridgeAppState::audioFilterSets() {
  AudioFilterSets sets;
  // A stream bound to a row that is gone, off or not receiving stays in the
  // map (the row may come back) but is not let through.
  for (const auto& [streamID, id] : tables_.connectionStreamIDs) {
    auto accepted = acceptedIncomingStreamID(streamID, id);
    if (!accepted) continue;
    sets.acceptedIncomingStreamIDs.push_back(*accepted);
    // The row's endpoint, and the endpoint it learnt when that is not the
    // one it is reached at (a configured address on the same network wins
    // over a learnt one): the peer's levels come from its one socket.
    const auto index = indexOfConnection(id);
    if (const auto key = endpointKeyForConnection(connections()[*index])) sets.levelEndpoints.emplace_back(streamID, *key);
    if (auto learned = tables_.dynamicConnectionEndpointKeys.find(id); learned != tables_.dynamicConnectionEndpointKeys.end()) {
      sets.levelEndpoints.emplace_back(streamID, learned->second);
    }
  }
  for (const auto& row : connections()) {
    if (row.enabled && row.receiveEnabled) sets.localDestinationStreamIDs.insert(localStreamID(row.id));
  }
  sets.peerHosts = configuredPeerHosts();
  publishedPeerHosts_ = sets.peerHosts;
  return sets;
}

void BridgeAppState::refreshPeerHosts() {
  if (configuredPeerHosts() != publishedPeerHosts_) refreshAudioFilter();
}

std::vector<std::string> BridgeAppState::configuredPeerHosts() {
  std::set<std::string> hosts;
  auto addKeyHost = [&](const std::string& key) {
    if (auto split = splitEndpointKey(key)) hosts.insert(split->host);
  };
  for (const auto& row : connections()) {
    if (!row.enabled) continue;
    if (const std::string host = normalizedHost(row.host); !host.empty()) {
      if (isIPv4Literal(host) || isIPv6Literal(host)) {
        hosts.insert(host);
      } else {
        // From the resolver's cache (a lookup starts when there is none):
        // the 1 s watchdog tick publishes what a later answer adds.
        for (const auto& address : resolveHostAddresses(host)) hosts.insert(address);
      }
    }
    if (auto learned = tables_.dynamicConnectionEndpointKeys.find(row.id); learned != tables_.dynamicConnectionEndpointKeys.end()) {
      addKeyHost(learned->second);
    }
    if (auto found = tables_.udpMatchCandidateKeysByConnectionID.find(row.id);
        found != tables_.udpMatchCandidateKeysByConnectionID.end()) {
      for (const auto& key : found->second) addKeyHost(key);
    }
  }
  return {hosts.begin(), hosts.end()};
}

}  // namespace ardvex::app
