#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "ArdvexCore/policies/Codec.h"

namespace ardvex {

// One transmit session: one stream sent to one destination. Built by the
// application and handed to the engine in route updates; a plain value,
// copied freely between threads.
struct PCMTransmitSessionConfig {
  // Identity of the session; keys every per-session table of the engine.
  std::string sessionID;
  // Stream ID written into the session's packets.
  uint32_t streamID = 0;
  // Stream ID of the destination side, when the application has one.
  std::optional<uint32_t> destinationStreamID;
  // Transport endpoint key the packets go to ("host:port", IPv6 host in
  // brackets); a session without one never sends.
  std::optional<std::string> endpointKey;
  // Indexed by network channel (0-based); value = the 1-based capture channel
  // carried in that slot, 0 = none. Stored as given, not normalised.
  std::vector<int> sendMap;
  // Gain per network channel, same index as sendMap.
  std::vector<float> sendGains;
  // 0-based network channels that carry audio (see activeChannels).
  std::vector<int> activeTransmitChannels;
  Codec codec = Codec::pcm;
  int64_t packetFrameCount = 0;
  int64_t sampleRate = 0;  // Hz
  // Opus voice application instead of the audio application.
  bool voiceMode = false;
  bool opusEnabled = false;
  int64_t opusBitratePerChannel = 0;  // bit/s

  PCMTransmitSessionConfig() = default;

  // Takes every field in order. Without sendGains, one 1.0 per sendMap entry.
  // activeTransmitChannels is always derived by activeChannels from sendMap
  // and the requested list (or none).
  PCMTransmitSessionConfig(std::string sessionID, uint32_t streamID, std::optional<uint32_t> destinationStreamID,
                           std::optional<std::string> endpointKey, std::vector<int> sendMap,
                           std::optional<std::vector<float>> sendGains,
                           std::optional<std::vector<int>> activeTransmitChannels, Codec codec,
                           int64_t packetFrameCount, int64_t sampleRate, bool voiceMode, bool opusEnabled,
                           int64_t opusBitratePerChannel);

  // The network channels (0 ... 127) whose send-map slot carries a capture
  // channel (value >= 1). Without a requested list: every such slot,
  // ascending. With one: the listed channels in their given order, keeping
  // only such slots and the first occurrence of each.
  static std::vector<int> activeChannels(const std::vector<int>& sendMap,
                                         const std::optional<std::vector<int>>& requested);

  // Memberwise in field order; floats compared with ==.
  friend bool operator==(const PCMTransmitSessionConfig&, const PCMTransmitSessionConfig&) = default;
};

}  // namespace ardvex
