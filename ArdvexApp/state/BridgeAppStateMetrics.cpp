// The receive filter's publication and the 0.1 s metrics tick.

#include <algorithm>
#include <set>

#include "ArdvexApp/state/AudioFilterPublication.h"
#include "ArdvexApp/state/BridgeAppState.h"

namespace ardvex::app {

void BridgeAppState::refreshAudioFilter() {
  assertGuiThread();
  AudioFilterSets sets = audioFilterSetsForTesting_ ? audioFilterSetsForTesting_() : audioFilterSets();
  // Slots first, then the snapshot: a packet the new filter lets through
  // always finds its slot; streams no longer accepted lose their slots,
  // their remembered sequence numbers and what was pending for them.
  std::vector<std::pair<uint32_t, std::string>> refused;
  for (const auto& [id, pairs] : tables_.refusedAudioEndpointsByConnectionID) refused.insert(refused.end(), pairs.begin(), pairs.end());
  publishAudioFilter(std::make_unique<const AudioFilterSnapshot>(std::move(sets.acceptedIncomingStreamIDs),
                                                                 std::move(refused), std::move(sets.levelEndpoints),
                                                                 std::move(sets.peerHosts)),
                     *audioFilterPublisher_, *packetMetricCoalescer_, *levelMessageCoalescer_);
  transport_->setAcceptedDestinationStreamIDs(std::move(sets.localDestinationStreamIDs));
  // An encrypted row's peer sends only sealed audio; until its first packet
  // names the sender, plain audio for its streams would come from a stranger.
  std::set<uint32_t> sealedOnly;
  for (const auto& [streamID, id] : tables_.connectionStreamIDs) {
    const auto& rows = connections();
    const auto row = std::find_if(rows.begin(), rows.end(), [&](const ArdvexConnection& r) { return r.id == id; });
    if (row != rows.end() && row->encryption) sealedOnly.insert(streamID);
  }
  transport_->setSealedOnlyStreamIDs(std::move(sealedOnly));
}

void BridgeAppState::applyCoalescedMetrics() {
  assertGuiThread();
  // Snapshots replaced since the last tick are freed once no reader holds
  // one.
  audioFilterPublisher_->reclaim();
  auto packets = packetMetricCoalescer_->drain();
  auto levels = levelMessageCoalescer_->drain();
  auto local = localMeterCoalescer_->drain();
  if (packets.empty() && levels.empty() && !local) return;
  if (local) setLocalMeters(LevelArray(local->begin(), local->end()));
  // A row that does not receive still counts as alive while its peer sends.
  for (const auto& metric : packets) {
    if (auto id = connectionIDForStreamID(metric.streamID)) touchConnectionActivity(*id);
    applyPacketMetric(metric);
  }
  for (const auto& message : levels) {
    applyPeerLevels(message);
    if (auto id = connectionIDForStreamID(message.streamID)) touchConnectionActivity(*id);
  }
}

}  // namespace ardvex::app
