#include "ArdvexCore/engine/TransmitDestinationRuntime.h"

#include <algorithm>

namespace ardvex::engine {

TransmitDestinationRuntime::TransmitDestinationRuntime(PCMTransmitSessionConfig c)
    : config(std::move(c)),
      encoderLatency(std::max<int64_t>(1, config.packetFrameCount)),
      sendBucket(bucket(config.packetFrameCount, config.sampleRate)) {
  refreshChannelMasks();
}

void TransmitDestinationRuntime::refreshChannelMasks() {
  channels_1_64 = 0;
  channels_65_128 = 0;
  activeNetworkChannels = config.activeTransmitChannels;
  for (int c : activeNetworkChannels) {
    if (c < 0 || c > 127) continue;
    if (c < 64) {
      channels_1_64 |= uint64_t{1} << c;
    } else {
      channels_65_128 |= uint64_t{1} << (c - 64);
    }
  }
}

}  // namespace ardvex::engine
