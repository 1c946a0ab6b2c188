#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <vector>

#include "ArdvexCore/engine/OpusApplication.h"
#include "ArdvexCore/engine/TransmitCompressorRuntime.h"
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
  // voip in voice mode, audio otherwise.
  OpusApplication opusApplication = OpusApplication::audio;

  // Per network channel, made on the outbound thread at the channel's first
  // Opus encode (see ensureCompressorRuntime). Kept across hot updates while
  // the channel stays active with the same shape.
  std::array<std::unique_ptr<TransmitCompressorRuntime>, 128> compressors;

  // The channel's runtime for this shape, made (allocating) when there is
  // none or the existing one was made for another; its bit rate and FEC
  // flag are then refreshed. Null for a channel outside 0...127.
  // Outbound thread, bridge lock held.
  TransmitCompressorRuntime* ensureCompressorRuntime(int channel, int64_t frames, int64_t bitrate, bool fecEnabled,
                                                     int64_t initialBufferSize);
  // Recomputes encoderLatency, sendBucket and opusApplication from config.
  void refreshShape();

  // The per-session encode state this destination feeds (accumulators,
  // sequences, retain store); owned by the bridge, set when sessions are
  // applied.
  TransmitSessionRuntime* session = nullptr;
};

}  // namespace ardvex::engine
