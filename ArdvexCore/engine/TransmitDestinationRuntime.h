#pragma once

#include <cstdint>
#include <vector>

#include "ArdvexCore/engine/TransmitSendBucket.h"
#include "ArdvexCore/policies/PCMTransmitSessionConfig.h"

namespace ardvex::engine {

class TransmitSessionRuntime;

// The engine's runtime of one transmit session: the normalised config it
// runs, its channel masks and its send bucket. Rebuilt by route application
// on the control thread; mutated and read only under the bridge lock (the
// encode cycle reaches it through the bridge's active destinations).
class TransmitDestinationRuntime {
 public:
  explicit TransmitDestinationRuntime(PCMTransmitSessionConfig config);

  // Sets the two masks and activeNetworkChannels from the config's active
  // transmit channels (channels outside 0...127 set no bit).
  void refreshChannelMasks();

  PCMTransmitSessionConfig config;
  uint64_t channels_1_64 = 0;    // bit i: network channel i (0...63) active
  uint64_t channels_65_128 = 0;  // bit i - 64: network channel i (64...127) active
  std::vector<int> activeNetworkChannels;
  int64_t encoderLatency = 1;  // max(1, packetFrameCount)
  TransmitSendBucket sendBucket = TransmitSendBucket::send20;
  int64_t updateCount = 0;

  // The per-session encode state this destination feeds (accumulators,
  // sequences, retain store); owned by the bridge, set when sessions are
  // applied.
  TransmitSessionRuntime* session = nullptr;
};

}  // namespace ardvex::engine
