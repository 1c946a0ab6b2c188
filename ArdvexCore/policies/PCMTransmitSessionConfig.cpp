/*
 * Builds one transmit session value and works out which network channels carry audio. The
 * constructor stores its arguments, then fills in the two fields that depend on the send map, so
 * activeTransmitChannels starts out consistent with sendMap. The fields are public and nothing
 * recomputes the list after a later change to sendMap.
 */
#include "ArdvexCore/policies/PCMTransmitSessionConfig.h"

#include <algorithm>
#include <array>
#include <utility>

namespace ardvex {
namespace {
constexpr int kNetworkChannelCount = 128;
}  // namespace

PCMTransmitSessionConfig::PCMTransmitSessionConfig(
    std::string sessionID, uint32_t streamID, std::optional<uint32_t> destinationStreamID,
    std::optional<std::string> endpointKey, std::vector<int> sendMap, std::optional<std::vector<float>> sendGains,
    std::optional<std::vector<int>> activeTransmitChannels, Codec codec, int64_t packetFrameCount,
    int64_t sampleRate, bool voiceMode, bool opusEnabled, int64_t opusBitratePerChannel)
    : sessionID(std::move(sessionID)),
      streamID(streamID),
      destinationStreamID(destinationStreamID),
      endpointKey(std::move(endpointKey)),
      sendMap(std::move(sendMap)),
      codec(codec),
      packetFrameCount(packetFrameCount),
      sampleRate(sampleRate),
      voiceMode(voiceMode),
      opusEnabled(opusEnabled),
      opusBitratePerChannel(opusBitratePerChannel) {
  // Sized from the member, because the parameter of the same name has already been moved from.
  // Gains that are passed in are stored as given, whatever their length.
  this->sendGains = sendGains ? std::move(*sendGains) : std::vector<float>(this->sendMap.size(), 1.0f);
  this->activeTransmitChannels = activeChannels(this->sendMap, activeTransmitChannels);
}

std::vector<int> PCMTransmitSessionConfig::activeChannels(const std::vector<int>& sendMap,
                                                          const std::optional<std::vector<int>>& requested) {
  const auto patched = [&sendMap](int channel) {
    return channel >= 0 && channel < kNetworkChannelCount && static_cast<size_t>(channel) < sendMap.size() &&
           sendMap[static_cast<size_t>(channel)] >= 1;
  };
  std::vector<int> result;
  if (!requested) {
    const int limit = static_cast<int>(std::min<size_t>(sendMap.size(), kNetworkChannelCount));
    for (int i = 0; i < limit; ++i) {
      if (patched(i)) result.push_back(i);
    }
    return result;
  }
  std::array<bool, kNetworkChannelCount> seen{};
  for (const int channel : *requested) {
    // The patched test must come first: it proves the channel is within 0 ... 127 before it
    // indexes seen. With sendMap {1, 0, 2} and a request of {2, 1, 2, 0}, the result is {2, 0}.
    if (!patched(channel) || seen[static_cast<size_t>(channel)]) continue;
    seen[static_cast<size_t>(channel)] = true;
    result.push_back(channel);
  }
  return result;
}

}  // namespace ardvex
