#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <vector>

#include "ArdvexCore/engine/PCMAudioDiagnostics.h"

namespace ardvex::engine {

class ReceiveChannelRuntime;

// What the per-stream pass of the diagnostics tick returns: sums over the
// reported streams and their records, in the order of the receive sources.
struct ReceiveDiagnostics {
  int64_t receivedBlocks = 0;
  int64_t assembledFrames = 0;
  int64_t playedFrames = 0;
  int64_t missingFrames = 0;
  int64_t concealedFrames = 0;
  int64_t queuedBlocks = 0;
  double packetLossPercent = 0;
  double jitterMs = 0;
  std::vector<PCMReceiveStreamDiagnostics> streams;

  friend bool operator==(const ReceiveDiagnostics&, const ReceiveDiagnostics&) = default;
};

// One receive channel's counters as the previous tick saw them. Only the
// head, playable, missing and concealed counters are read back; the rest
// travels along for inspection.
struct ReceiveChannelDiagnosticsSnapshot {
  uint64_t audioBufferHead = 0;
  uint64_t audioBufferTail = 0;
  uint64_t playableFrames = 0;
  uint64_t missingFrames = 0;
  uint64_t concealedFrames = 0;
  int64_t maxBufferLength = 0;
  double lastAudio = 0;
  double lastReceive = 0;
  // Population standard deviation of the channel's buffer-length history.
  double bufferLengthJitterBlocks = 0;

  // Bridge lock held (the counters are the drain's).
  static ReceiveChannelDiagnosticsSnapshot capture(const ReceiveChannelRuntime& channel);

  friend bool operator==(const ReceiveChannelDiagnosticsSnapshot&, const ReceiveChannelDiagnosticsSnapshot&) = default;
};

// A receive channel by stream and position among its source's channels.
struct ReceiveChannelDiagnosticsKey {
  uint32_t streamID = 0;
  int64_t channel = 0;

  friend bool operator==(const ReceiveChannelDiagnosticsKey&, const ReceiveChannelDiagnosticsKey&) = default;
  friend auto operator<=>(const ReceiveChannelDiagnosticsKey&, const ReceiveChannelDiagnosticsKey&) = default;
};

// An inspection snapshot of one receive source; fields named like the
// source's mirror it.
struct PCMReceiveDebugState {
  uint32_t streamID = 0;
  int64_t queuedSequenceBlocks = 0;
  int64_t totalPendingBlocks = 0;
  int64_t ringBlocks = 0;
  int64_t unsyncedBlocks = 0;
  int64_t configuredTargetBlocks = 0;
  int64_t actualLatencyBlocks = 0;
  int64_t realtimePlaybackTargetBlocks = 0;
  int64_t unsyncedCapacityBlocks = 0;
  int64_t jitterTargetBlocks = 0;
  double playbackDrainCreditBlocks = 0;
  bool latencyPrebufferRequested = false;
  int64_t receiveBlockFrames = 0;
  bool isPrebuffering = false;
  bool isFilling = false;
  bool syncEnabled = false;
  std::optional<uint32_t> lastPlayedSequence;
  int64_t autoLatencyBaselineBlocks = 0;
  std::optional<double> lastBadNetworkEventAt;
  std::optional<double> lastLatencyDecreaseAt;

  friend bool operator==(const PCMReceiveDebugState&, const PCMReceiveDebugState&) = default;
};

}  // namespace ardvex::engine

template <>
struct std::hash<ardvex::engine::ReceiveChannelDiagnosticsKey> {
  size_t operator()(const ardvex::engine::ReceiveChannelDiagnosticsKey& k) const noexcept {
    return std::hash<uint64_t>{}((static_cast<uint64_t>(k.streamID) << 32) ^ static_cast<uint64_t>(k.channel));
  }
};
