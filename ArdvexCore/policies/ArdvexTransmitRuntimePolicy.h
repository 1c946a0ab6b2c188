#pragma once

#include <cstdint>
#include <optional>
#include <set>
#include <span>
#include <string>

#include "ArdvexCore/policies/Codec.h"
#include "ArdvexCore/policies/PCMTransmitSessionConfig.h"

// Compares the engine's current transmit sessions with a new list and names
// the sessions whose outbound backlog must be reset, whose encoders must be
// rebuilt, and whose destination stayed the same. Send maps, gains and
// active channels are ignored: changing only those never disturbs running
// encoders or queued audio. Pure functions, called on the engine's route
// update before it adopts the new list.
//
// Session IDs must be unique within each list; should one repeat, its last
// entry counts.
namespace ardvex::ArdvexTransmitRuntimePolicy {

// Everything whose change invalidates queued outbound audio.
struct RuntimeBacklogSignature {
  std::string sessionID;
  uint32_t streamID = 0;
  std::optional<uint32_t> destinationStreamID;
  std::optional<std::string> endpointKey;
  Codec codec = Codec::pcm;
  int64_t packetFrameCount = 0;
  int64_t sampleRate = 0;
  bool voiceMode = false;
  bool opusEnabled = false;
  int64_t opusBitratePerChannel = 0;

  static RuntimeBacklogSignature from(const PCMTransmitSessionConfig& config);
  friend bool operator==(const RuntimeBacklogSignature&, const RuntimeBacklogSignature&) = default;
};

// Everything whose change needs new encoders.
struct EncoderShapeSignature {
  Codec codec = Codec::pcm;
  int64_t sampleRate = 0;
  int64_t packetFrameCount = 0;
  bool voiceMode = false;
  bool opusEnabled = false;

  static EncoderShapeSignature from(const PCMTransmitSessionConfig& config);
  friend bool operator==(const EncoderShapeSignature&, const EncoderShapeSignature&) = default;
};

using SessionIDSet = std::set<std::string>;

// IDs of `current` sessions that are gone from `next` or whose backlog
// signature changed. Sessions only in `next` never appear.
SessionIDSet backlogResetSessionIDs(std::span<const PCMTransmitSessionConfig> current,
                                    std::span<const PCMTransmitSessionConfig> next);

// Whether backlogResetSessionIDs is non-empty.
bool requiresBacklogReset(std::span<const PCMTransmitSessionConfig> current,
                          std::span<const PCMTransmitSessionConfig> next);

// The same rule with the encoder shape signature.
SessionIDSet encoderResetSessionIDs(std::span<const PCMTransmitSessionConfig> current,
                                    std::span<const PCMTransmitSessionConfig> next);

// IDs of `next` sessions that exist in `current` with the same destination
// (streamID, destinationStreamID, endpointKey).
SessionIDSet stableDestinationSessionIDs(std::span<const PCMTransmitSessionConfig> current,
                                         std::span<const PCMTransmitSessionConfig> next);

// oldValue != newValue and `codecs` contains opus.
bool opusRebuildRequired(int64_t oldValue, int64_t newValue, std::span<const Codec> codecs);

}  // namespace ardvex::ArdvexTransmitRuntimePolicy
