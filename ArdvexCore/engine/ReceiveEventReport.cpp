/*
 * Names and classifies receive events, turns their recorded numbers into one log line, and limits
 * how often a repeated event is logged. Formatting puts the fields common to all events first and
 * then a detail part whose meaning depends on the event. The throttle works apart from that: it
 * counts whatever it is given in a small fixed table and does not itself ask whether the event
 * belongs to the throttled kinds.
 */
#include "ArdvexCore/engine/ReceiveEventReport.h"

#include <cinttypes>
#include <cstdio>

namespace ardvex::engine {

const char* receiveEventName(ReceiveEvent event) {
  switch (event) {
    case ReceiveEvent::sequenceEpochReset: return "sequence-epoch-reset";
    case ReceiveEvent::staleSequenceDrop: return "stale-sequence-drop";
    case ReceiveEvent::queueTrimDrop: return "queue-trim-drop";
    case ReceiveEvent::latencyCapDrop: return "latency-cap-drop";
    case ReceiveEvent::sequenceGapExpired: return "sequence-gap-expired";
    case ReceiveEvent::partialAssemblyLate: return "partial-assembly-late";
    case ReceiveEvent::assemblyMissingCoverage: return "assembly-missing-coverage";
    case ReceiveEvent::concealMissingFrames: return "conceal-missing-frames";
    case ReceiveEvent::tsRingWriteGap: return "ts-ring-write-gap";
    case ReceiveEvent::tsRingEpochReanchor: return "ts-ring-epoch-reanchor";
    case ReceiveEvent::rxRuntimeResize: return "rx-runtime-resize";
    case ReceiveEvent::rxRuntimeTimeGrow: return "rx-runtime-time-grow";
    case ReceiveEvent::receiveBufferRetarget: return "receive-buffer-retarget";
  }
  // Reached only by a value outside the cases above. With no default label, a compiler can warn
  // when a new enumerator has no name here.
  return "unknown";
}

bool isThrottledReceiveEvent(ReceiveEvent e) {
  return e == ReceiveEvent::staleSequenceDrop || e == ReceiveEvent::queueTrimDrop ||
         e == ReceiveEvent::concealMissingFrames;
}

// Covers all the throttled events plus expired gaps, missing coverage and late partial assemblies.
// A latency cap drop does not count as bad network, although it is a drop too.
bool isBadNetworkReceiveEvent(ReceiveEvent e) {
  return e == ReceiveEvent::sequenceGapExpired || e == ReceiveEvent::staleSequenceDrop ||
         e == ReceiveEvent::queueTrimDrop || e == ReceiveEvent::concealMissingFrames ||
         e == ReceiveEvent::assemblyMissingCoverage || e == ReceiveEvent::partialAssemblyLate;
}

const char* epochResetReasonText(EpochResetReason reason) {
  switch (reason) {
    case EpochResetReason::packetTimingChange: return "packet-timing-change";
    case EpochResetReason::arrival: return "arrival";
    case EpochResetReason::staleBackward: return "stale-backward";
  }
  return "unknown";
}

std::string ReceiveEventReport::format() const {
  // snprintf with %f is locale-sensitive; the engine never changes the
  // process locale from "C", and these lines must keep '.' decimals.
  char expectedText[16] = "-";
  char candidateText[16] = "-";
  // A 32-bit number has at most 10 digits, so 16 bytes are enough. An absent number stays "-",
  // which keeps it distinct from sequence 0.
  if (expected) std::snprintf(expectedText, sizeof expectedText, "%" PRIu32, *expected);
  if (candidate) std::snprintf(candidateText, sizeof candidateText, "%" PRIu32, *candidate);
  char detailText[256] = "";
  if (hasDetail) {
    // The slots of d have no fixed meaning: whoever fills them must follow the order read in the
    // event's case. Each text starts with its own space because the final line appends it directly
    // after the sync field.
    const auto& d = detail;
    switch (event) {
      case ReceiveEvent::sequenceEpochReset:
        std::snprintf(detailText, sizeof detailText, "  reason=%s removedQueued=%" PRId64 " preservePlayback=%" PRId64
                      " cacheBlocks=%" PRId64, epochResetReasonText(reason), d[0], d[1], d[2]);
        break;
      case ReceiveEvent::rxRuntimeResize:
        std::snprintf(detailText, sizeof detailText, " from=%" PRId64 " to=%" PRId64 " requiredMax=%" PRId64, d[0],
                      d[1], d[2]);
        break;
      case ReceiveEvent::rxRuntimeTimeGrow:
        std::snprintf(detailText, sizeof detailText,
                      " ring=%" PRId64 "->%" PRId64 " playout=%" PRId64 "->%" PRId64 " target=%" PRId64, d[0], d[1],
                      d[2], d[3], d[4]);
        break;
      case ReceiveEvent::queueTrimDrop:
        std::snprintf(detailText, sizeof detailText, "  batchDropped=%" PRId64 " droppedFragments=%" PRId64, d[0],
                      d[1]);
        break;
      case ReceiveEvent::latencyCapDrop:
        std::snprintf(detailText, sizeof detailText,
                      "  total=%" PRId64 " target=%" PRId64 " headroom=%" PRId64 " dropBlocks=%" PRId64
                      " droppedQueued=%" PRId64, d[0], d[1], d[2], d[3], d[4]);
        break;
      case ReceiveEvent::concealMissingFrames:
        std::snprintf(detailText, sizeof detailText,
                      " diag frames=%" PRId64 " covered=%" PRId64 " missing=%" PRId64 " pkts=%" PRId64, d[0], d[1],
                      d[2], d[3]);
        break;
      case ReceiveEvent::tsRingEpochReanchor:
        std::snprintf(detailText, sizeof detailText,
                      " seqDelta=%" PRId64 " pos=%" PRId64 " frontier=%" PRId64 " readFloor=%" PRId64, d[0], d[1],
                      d[2], d[3]);
        break;
      case ReceiveEvent::receiveBufferRetarget:
        // The first two slots are block counts, shown as time: with blocks of 0.005 s, 4 blocks
        // print as 20.0ms. Both use the same blockSeconds.
        std::snprintf(detailText, sizeof detailText,
                      "  previous=%.1fms next=%.1fms droppedQueued=%" PRId64 " prebuffer=%s preservePlayback=%" PRId64,
                      static_cast<double>(d[0]) * blockSeconds * 1000.0, static_cast<double>(d[1]) * blockSeconds * 1000.0,
                      d[2], d[3] != 0 ? "yes" : "no", d[4]);
        break;
      case ReceiveEvent::tsRingWriteGap:
        std::snprintf(detailText, sizeof detailText,
                      " pos=%" PRId64 " real=%" PRId64 " silence=%" PRId64 " dropped=%" PRId64, d[0], d[1], d[2],
                      d[3]);
        break;
      // Other events print no detail, even when hasDetail is set.
      default:
        break;
    }
  }
  char line[512];
  // Queue and actual latency are converted from blocks here, so 3 blocks of 0.01 s give 30.0ms,
  // while jitter and configured buffer arrive in milliseconds. A line too long for the buffer is
  // cut but still terminated.
  std::snprintf(line, sizeof line,
                "event=%s stream=%" PRIu32 " expected=%s candidate=%s queueBlocks=%" PRId64
                " queuedLatency=%.1fms arrivalJitter=%.1fms configuredBuffer=%.1fms actualLatency=%.1fms"
                " ringBlocks=%" PRId64 " packetQueueBlocks=%" PRId64 " sync=%s%s",
                receiveEventName(event), streamID, expectedText, candidateText, queueBlocks,
                blockSeconds * 1000.0 * static_cast<double>(queueBlocks), arrivalJitterMs, configuredBufferMs,
                blockSeconds * 1000.0 * static_cast<double>(actualLatencyBlocks), ringBlocks, packetQueueBlocks,
                syncOn ? "on" : "off", detailText);
  return line;
}

// Returns true when the caller should hold the line back. Each combination of event, stream and
// expected sequence has its own count, so a new expected number starts afresh with five free
// lines.
bool ReceiveEventThrottle::suppress(ReceiveEvent event, uint32_t stream, std::optional<uint32_t> expected,
                                    double now) {
  Entry* entry = nullptr;
  for (size_t i = 0; i < used_; ++i) {
    Entry& e = entries_[i];
    // An absent expected number matches only another absent one, never a stored 0.
    if (e.event == event && e.stream == stream && e.hasExpected == expected.has_value() &&
        (!expected || e.expected == *expected)) {
      entry = &e;
      break;
    }
  }
  if (!entry) {
    if (used_ < kCapacity) {
      entry = &entries_[used_++];
    } else {
      // With the table full, the entry whose last logged line is oldest gives way, the first one
      // on a tie. Its count is lost, so if that event returns it gets five free lines again.
      entry = &entries_[0];
      for (size_t i = 1; i < used_; ++i) {
        if (entries_[i].lastLogTime < entry->lastLogTime) entry = &entries_[i];
      }
    }
    *entry = Entry{event, stream, expected.has_value(), expected.value_or(0), 0, 0};
  }
  entry->count += 1;
  // The first five calls pass, then every thousandth, and any call at least a second after the
  // last logged line. With calls every 10 ms from 100.00 s, five pass up to 100.04 and the next at
  // about 101.04. The count is not reset by a quiet spell, so a later burst does not get five free
  // lines again.
  const bool suppressed = entry->count > 5 && entry->count % 1000 != 0 && now - entry->lastLogTime < 1.0;
  // Only a logged line moves the time. If held-back calls moved it too, a steady stream would
  // never reach the one-second gap. Times must not run backwards, or lines stay held until the
  // clock catches up.
  if (!suppressed) entry->lastLogTime = now;
  return suppressed;
}

}  // namespace ardvex::engine
