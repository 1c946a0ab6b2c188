#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "ArdvexCore/engine/BoundedReportQueue.h"

namespace ardvex::engine {

// What one answered loss request did, recorded on the transport's receive
// thread (where the request is answered) and written as the "nack-replay"
// line by the next loss-request or diagnostics tick: formatting the line
// there would allocate on the receive thread.
struct NACKReplayReport {
  // Session IDs longer than this are cut in the line (application session
  // IDs are 36-character UUIDs).
  static constexpr size_t kSessionIDBytes = 64;

  std::array<char, kSessionIDBytes> sessionID{};
  uint8_t sessionIDLength = 0;
  uint32_t streamID = 0;
  int64_t requestedSequences = 0;
  int64_t replayed = 0;
  int64_t availableQueueSlots = 0;
  // The send pool's free slots when the request came, the part of them kept
  // for live audio's next capture block, and the retained datagrams asked
  // for that found no slot beyond it and were not replayed: a pool-limited
  // answer, told apart from one the budget stopped (capHit).
  int64_t availablePoolSlots = 0;
  int64_t poolReserve = 0;
  int64_t poolRefused = 0;
  int64_t retainEntries = 0;
  int64_t tickReplayed = 0;
  int64_t cap = 0;
  bool capHit = false;

  void setSessionID(std::string_view id) {
    sessionIDLength = static_cast<uint8_t>(id.size() < kSessionIDBytes ? id.size() : kSessionIDBytes);
    for (size_t i = 0; i < sessionIDLength; ++i) sessionID[i] = id[i];
  }
  std::string_view sessionIDView() const { return {sessionID.data(), sessionIDLength}; }
};

// Enough for a burst of requests from every peer between two 10 ms ticks.
using NACKReplayReportQueue = BoundedReportQueue<NACKReplayReport, 64>;

}  // namespace ardvex::engine
