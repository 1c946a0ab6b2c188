/*
 * Derives a destination's encode settings and channel masks from its config, and hands out one
 * compressor runtime per channel. The derived fields are copies, so after config changes both
 * refresh methods must run before they are read. Compressors are made on request and compared with
 * the current shape each time.
 */
#include "ArdvexCore/engine/TransmitDestinationRuntime.h"

#include <algorithm>

namespace ardvex::engine {

TransmitDestinationRuntime::TransmitDestinationRuntime(PCMTransmitSessionConfig c)
    : config(std::move(c)),
      encoderLatency(std::max<int64_t>(1, config.packetFrameCount)),
      sendBucket(bucket(config.packetFrameCount, config.sampleRate)) {
  refreshShape();
  refreshChannelMasks();
}

void TransmitDestinationRuntime::refreshShape() {
  encoderLatency = std::max<int64_t>(1, config.packetFrameCount);
  sendBucket = bucket(config.packetFrameCount, config.sampleRate);
  opusApplication = config.voiceMode ? OpusApplication::voip : OpusApplication::audio;
}

TransmitCompressorRuntime* TransmitDestinationRuntime::ensureCompressorRuntime(int channel, int64_t frames,
                                                                               int64_t bitrate, bool fecEnabled,
                                                                               int64_t initialBufferSize) {
  if (channel < 0 || channel >= static_cast<int>(compressors.size())) return nullptr;
  std::unique_ptr<TransmitCompressorRuntime>& slot = compressors[static_cast<size_t>(channel)];
  // A replacement starts with fresh counters and an empty ring, and pointers returned earlier for
  // this channel no longer hold.
  if (!slot || !slot->matches(config.sessionID, config.sampleRate, frames, opusApplication, initialBufferSize)) {
    slot = std::make_unique<TransmitCompressorRuntime>(config.sessionID, channel, config.sampleRate, frames,
                                                       opusApplication, initialBufferSize);
  }
  // Bit rate and FEC are not part of the shape, so changing them keeps the runtime and its
  // sequence.
  slot->bitratePerChannel = bitrate;
  slot->fecEnabled = fecEnabled;
  return slot.get();
}

void TransmitDestinationRuntime::refreshChannelMasks() {
  channels_1_64 = 0;
  channels_65_128 = 0;
  activeNetworkChannels = config.activeTransmitChannels;
  for (int c : activeNetworkChannels) {
    // Skipped channels still stay in activeNetworkChannels; shifting by their number would be
    // undefined.
    if (c < 0 || c > 127) continue;
    if (c < 64) {
      channels_1_64 |= uint64_t{1} << c;
    } else {
      // Channel 70 sets bit 6.
      channels_65_128 |= uint64_t{1} << (c - 64);
    }
  }
}

}  // namespace ardvex::engine
