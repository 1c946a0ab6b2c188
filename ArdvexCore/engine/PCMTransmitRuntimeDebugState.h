#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace ardvex::engine {

// An inspection snapshot of the transmit runtime, taken under the bridge
// lock. A plain value.
struct PCMTransmitRuntimeDebugState {
  std::vector<std::string> sessionIDs;  // of the applied sessions, in order
  int64_t activeDestinationCount = 0;
  int64_t activeChannelCount = 0;  // summed over the active sessions
  std::map<std::string, std::string> sendBucketsBySessionID;  // raw bucket names
  std::map<std::string, int64_t> destinationUpdateCountsBySessionID;
  std::map<std::string, uint32_t> sequenceBySessionID;
  std::map<std::string, uint32_t> levelSequenceBySessionID;

  friend bool operator==(const PCMTransmitRuntimeDebugState&, const PCMTransmitRuntimeDebugState&) = default;
};

}  // namespace ardvex::engine
