/*
 * Applies one filter snapshot to both coalescers, then hands it to the publisher.
 */
#include "ArdvexApp/state/AudioFilterPublication.h"

namespace ardvex::app {

void publishAudioFilter(std::unique_ptr<const AudioFilterSnapshot> snapshot, AudioFilterPublisher& publisher,
                        PacketMetricCoalescer& packets, LevelMessageCoalescer& levels) {
  // Null stands for the empty filter; accepted may refer into the snapshot, so the move comes
  // last.
  const auto& accepted = snapshot ? *snapshot : AudioFilterSnapshot::empty();
  packets.setStreams(accepted.acceptedIncomingStreamIDs());
  levels.setStreams(accepted.acceptedIncomingStreamIDs());
  publisher.publish(std::move(snapshot));
}

}  // namespace ardvex::app
