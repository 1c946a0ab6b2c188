/*
 * Drops run-time entries along two lines: purge takes one connection out of the tables,
 * forgetCycle empties whole tables for every connection. The tables are independent maps, so a
 * newly added one is forgotten only if it is named in these functions.
 */
#include "ArdvexApp/state/ConnectionRuntimeTables.h"

namespace ardvex::app {

void ConnectionRuntimeTables::purge(const Uuid& id) {
  // Keyed by stream ID, so the entries are found by their value; one connection may own several.
  std::erase_if(connectionStreamIDs, [&](const auto& entry) { return entry.second == id; });
  dynamicConnectionEndpointKeys.erase(id);
  lastPrivateMediaEndpointConfirmedAt.erase(id);
  udpMatchCandidateKeysByConnectionID.erase(id);
  connectionStats.erase(id);
  pristineValidatingSince.erase(id);
  lastReceivedControlTimestampByConnectionID.erase(id);
  outstandingControlTimestampsByConnectionID.erase(id);
  outstandingLinkProbeTimestampsByConnectionID.erase(id);
  peerByeControlTimestampByConnectionID.erase(id);
  peerControlReplayByConnectionID.erase(id);
  secureSessionByConnectionID.erase(id);
  receiveChannelLabelsByConnectionID.erase(id);
  receiveMetersByConnectionID.erase(id);
  refusedAudioEndpointsByConnectionID.erase(id);
  pathChallengesByConnectionID.erase(id);
  validatedEndpointsByConnectionID.erase(id);
}

void ConnectionRuntimeTables::forgetCycle(bool keepStreamsAndEndpoints) {
  if (!keepStreamsAndEndpoints) {
    connectionStreamIDs.clear();
    dynamicConnectionEndpointKeys.clear();
    lastPrivateMediaEndpointConfirmedAt.clear();
    udpMatchCandidateKeysByConnectionID.clear();
    refusedAudioEndpointsByConnectionID.clear();
    validatedEndpointsByConnectionID.clear();
  }
  // Pending challenges go even when streams and validated endpoints stay. Sessions, replay
  // windows, peer bye timestamps, channel labels and meters are left alone in both cases.
  pathChallengesByConnectionID.clear();
  connectionStats.clear();
  pristineValidatingSince.clear();
  lastReceivedControlTimestampByConnectionID.clear();
  outstandingControlTimestampsByConnectionID.clear();
  outstandingLinkProbeTimestampsByConnectionID.clear();
}

}  // namespace ardvex::app
