#pragma once

#include <memory>

#include "ArdvexApp/state/AudioFilterPublisher.h"
#include "ArdvexApp/state/MetricCoalescers.h"

namespace ardvex::app {

// The publishing half of an audio-filter refresh, on the GUI thread: first
// the coalescers get a slot for every accepted stream (and drop the slots,
// the remembered sequence numbers and the pending entries of every other),
// then the snapshot is published, so a packet the new filter lets through
// always finds its slot; then retired snapshots no reader holds are freed.
void publishAudioFilter(std::unique_ptr<const AudioFilterSnapshot> snapshot, AudioFilterPublisher& publisher,
                        PacketMetricCoalescer& packets, LevelMessageCoalescer& levels);

}  // namespace ardvex::app
