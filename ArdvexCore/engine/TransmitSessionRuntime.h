#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "ArdvexCore/engine/OpusEncoder.h"
#include "ArdvexCore/engine/OpusEncoderRuntimeConfig.h"
#include "ArdvexCore/engine/VResampler.h"
#include "ArdvexCore/policies/PCMRetainBuffer.h"
#include "ArdvexCore/policies/PCMTransmitSessionConfig.h"
#include "ArdvexCore/policies/ResamplingMathPolicy.h"

namespace ardvex::engine {

// Everything the transmit path keeps per session between blocks: the packet
// time being accumulated, the crossfade and voice-filter state per network
// channel, the audio and level sequences, the egress schedule and the retain
// store for loss replay.
//
// Made on the control thread when sessions are applied, sized there for the
// session's packet time at the current capture rate, so the outbound thread
// never creates or grows one. Used under the bridge lock; freed through the
// bridge's RealtimeReclaimer because datagrams being flushed point at its
// endpoint key.
class TransmitSessionRuntime {
 public:
  static constexpr int64_t kChannels = 128;
  // Largest datagram kept for replay; reserved per retained entry so that
  // replacing an evicted entry reuses its storage.
  static constexpr int64_t kRetainWireBytes = 2048;
  // The retain buffer holds kRetainSequences packet times of the session's
  // datagrams, at least PCMRetainBuffer::kDefaultCapacity datagrams and at
  // most kMostRetainedDatagrams (8 MB of reserved storage).
  static constexpr int64_t kRetainSequences = PCMRetainBuffer::kDefaultCapacity;
  static constexpr int64_t kMostRetainedDatagrams = 4096;
  static int64_t retainCapacity(const PCMTransmitSessionConfig& config);

  TransmitSessionRuntime(const PCMTransmitSessionConfig& config, int64_t captureSampleRate);

  // Capture frames that make one packet time: the packet frames, or their
  // conversion to the capture rate (rounded) when both rates are at least 1
  // and differ.
  static int64_t nominalSourceFrames(int64_t packetFrames, int64_t sessionRate, int64_t captureRate);

  // Capture frames of the next packet time. With differing rates the count
  // alternates between the floor and the ceiling of the exact ratio so that
  // the capture frames consumed match the session frames sent over any run
  // of packet times (a fixed rounded count would starve or flood the
  // converter's queue).
  int64_t nextSourceFrames();

  // Zeroes the accumulated packet time, its levels, and the voice filter.
  void resetAccumulator();

  // Converts `inputCount` capture frames of network channel `channel` into
  // exactly `outputCount` session frames: outputCount, 0 while the
  // converter holds them back, nothing on failure (no converter, or the
  // converter refused). Never allocates. Outbound thread, bridge lock held.
  std::optional<int64_t> convertChannel(int channel, const float* input, int64_t inputCount, float* output,
                                        int64_t outputCount);
  bool hasConverter(int channel) const;

  // The normalised session it runs; a hot update (patch or gains only)
  // replaces it in place.
  PCMTransmitSessionConfig config;
  const std::string sessionID;
  const std::optional<std::string> endpointKey;
  const int64_t packetFrames;       // max(packetFrameCount, 1)
  const int64_t sessionSampleRate;  // as configured
  const int64_t captureSampleRate;  // the rate it was sized for
  const bool resamples;             // both rates >= 1 and different
  const int64_t sourceFrameCapacity;

  // Planar: network channel c at c x sourceFrameCapacity.
  std::vector<float> accumulatorSamples;
  std::array<float, kChannels> accumulatorLevels{};
  int64_t accumulatedFrames = 0;
  int64_t sourceFrames = 0;   // the current packet time's target
  ResamplingMathPolicy::FractionalResampleAccumulator sourceCarry;

  std::array<float, kChannels> lastSamples{};
  std::array<bool, kChannels> lastSampleValid{};
  std::array<float, kChannels> transitionStart{};
  std::array<int32_t, kChannels> transitionRemaining{};
  // The previous input sample of each channel for the voice pre-emphasis.
  std::array<float, kChannels> voicePreviousSamples{};

  // One converter per active network channel when the rates differ, made
  // and primed at construction (control thread): its first calls allocate.
  // Held per session rather than in a cache keyed by session ID, so the
  // outbound thread reaches them by index.
  std::array<std::unique_ptr<VResampler>, kChannels> converters;
  // Session frames a converted channel lags its input (0 without conversion).
  int64_t converterLatencyFrames = 0;

  uint32_t sequence = 0;
  uint32_t levelSequence = 0;
  uint64_t packetTimesEmitted = 0;
  std::optional<double> nextEgressRelease;  // monotonic seconds
  // The bucket cycle this session last emitted in, and how many packet
  // times it has emitted in it: a release may lie only as far ahead as the
  // burst being spread needs.
  uint64_t egressBurstSerial = 0;
  int64_t egressBurstPackets = 0;
  PCMRetainBuffer retainBuffer;
  // Datagrams replayed for loss requests since the last diagnostics tick,
  // which zeroes it: the per-second replay budget. Kept here rather than in
  // a map by session ID so that answering a request allocates nothing.
  int64_t nackReplayPacketsThisTick = 0;

  // Opus: one mono encoder per network channel with the settings last given
  // to it, made on the outbound thread when the channel is first encoded.
  // Indexed by channel: the rest of an encoder's identity (rate, packet
  // frames, voice mode) is this runtime's, because a change of any of them
  // replaces the runtime and drops the encoders. A change that replaces the
  // runtime but keeps that shape (bit rate, destination) hands them on.
  std::array<std::optional<OpusEncoder>, kChannels> opusEncoders;
  std::array<std::optional<OpusEncoderRuntimeConfig>, kChannels> opusEncoderConfigs;
  int64_t opusEncoderCount() const;
};

}  // namespace ardvex::engine
