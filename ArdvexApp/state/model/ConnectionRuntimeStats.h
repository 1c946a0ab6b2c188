#pragma once

#include <cstdint>
#include <optional>

namespace ardvex::app {

// What one connection has learnt at run time, kept by the state object per
// connection id. A fresh record is all zero and false, without a sample
// rate. Times are monotonic seconds, latencies milliseconds.
struct ConnectionRuntimeStats {
  double latencyMs = 0;  // one way: half the measured round trip
  bool latencyInitialized = false;
  double displayedAudioLatencyMs = 0;  // smoothed, as shown
  bool displayedAudioLatencyInitialized = false;
  double displayedAudioLatencyUpdatedAt = 0;
  double measuredReceiveAudioLatencyMs = 0;
  bool measuredReceiveAudioLatencyInitialized = false;
  double remotePacketLatencyMs = 0;
  double observedPacketLatencyMs = 0;
  double remoteCaptureLatencyMs = 0;
  std::optional<int64_t> sampleRate;  // Hz, of the peer's stream
  bool sampleRateMismatch = false;
  int64_t receiveChannelCount = 0;
  int64_t lossWarningStreak = 0;
  int64_t lossCleanStreak = 0;
  double twoWayControlConfirmedAt = 0;
  double lastActivityAt = 0;
  double lastReceiveAudioPacketAt = 0;
  double lastReceiveAudioPlayedAt = 0;

  bool operator==(const ConnectionRuntimeStats&) const = default;
};

}  // namespace ardvex::app
