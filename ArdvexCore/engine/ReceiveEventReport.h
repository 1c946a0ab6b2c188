#pragma once

#include "ArdvexCore/engine/BoundedReportQueue.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

namespace ardvex::engine {

// The receive path's event lines as facts: the receive thread and the drain
// record them under the bridge lock, the diagnostics tick formats them.
enum class ReceiveEvent : uint8_t {
  sequenceEpochReset,
  staleSequenceDrop,
  queueTrimDrop,
  latencyCapDrop,
  sequenceGapExpired,
  partialAssemblyLate,
  assemblyMissingCoverage,
  concealMissingFrames,
  tsRingWriteGap,
  tsRingEpochReanchor,
  rxRuntimeResize,
  rxRuntimeTimeGrow,
  receiveBufferRetarget,
};

const char* receiveEventName(ReceiveEvent event);
bool isThrottledReceiveEvent(ReceiveEvent event);
bool isBadNetworkReceiveEvent(ReceiveEvent event);

// Why an epoch was reset (the detail's reason text).
enum class EpochResetReason : uint8_t { packetTimingChange, arrival, staleBackward };
const char* epochResetReasonText(EpochResetReason reason);

struct ReceiveEventReport {
  ReceiveEvent event = ReceiveEvent::sequenceEpochReset;
  uint32_t streamID = 0;
  std::optional<uint32_t> expected;
  std::optional<uint32_t> candidate;
  int64_t queueBlocks = 0;
  double blockSeconds = 0;
  double arrivalJitterMs = 0;
  double configuredBufferMs = 0;
  int64_t actualLatencyBlocks = 0;
  int64_t ringBlocks = 0;
  int64_t packetQueueBlocks = 0;
  bool syncOn = true;
  // Detail values, by event: epoch reset (reason, removedQueued,
  // preservePlayback, cacheBlocks); resize (from, to, requiredMax); grow
  // (ring old, ring new, playout old, playout new, target); queue trim
  // with a batch (batchDropped, droppedFragments).
  EpochResetReason reason = EpochResetReason::arrival;
  bool hasDetail = false;
  std::array<int64_t, 5> detail{};

  // The line as the event log takes it (C locale).
  std::string format() const;
};

// Throttle memory of the three frequent events: count and last line time
// per (event, stream, expected). Fixed storage; when full, the entry whose
// line is oldest makes room.
class ReceiveEventThrottle {
 public:
  static constexpr size_t kCapacity = 256;
  // Whether the occurrence at `now` is suppressed; records it either way.
  bool suppress(ReceiveEvent event, uint32_t stream, std::optional<uint32_t> expected, double now);
  void clear() { used_ = 0; }
  size_t size() const { return used_; }

 private:
  struct Entry {
    ReceiveEvent event;
    uint32_t stream;
    bool hasExpected;
    uint32_t expected;
    int64_t count;
    double lastLogTime;
  };
  std::array<Entry, kCapacity> entries_{};
  size_t used_ = 0;
};

// Reports waiting for the diagnostics tick.
using ReceiveEventQueue = BoundedReportQueue<ReceiveEventReport, 256>;

}  // namespace ardvex::engine
