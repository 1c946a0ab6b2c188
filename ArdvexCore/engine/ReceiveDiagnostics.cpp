/*
 * Copies one receive channel's counters into a plain snapshot and derives the spread of its buffer
 * length from running sums, without walking the history.
 */
#include "ArdvexCore/engine/ReceiveDiagnostics.h"

#include <algorithm>
#include <cmath>

#include "ArdvexCore/engine/ReceiveSourceRuntime.h"

namespace ardvex::engine {

ReceiveChannelDiagnosticsSnapshot ReceiveChannelDiagnosticsSnapshot::capture(const ReceiveChannelRuntime& c) {
  ReceiveChannelDiagnosticsSnapshot s;
  s.audioBufferHead = c.audioBufferHead;
  s.audioBufferTail = c.audioBufferTail;
  // Floored at 0 first, since a negative count would wrap to a huge unsigned value.
  s.playableFrames = static_cast<uint64_t>(std::max<int64_t>(c.playableFrames, 0));
  s.missingFrames = static_cast<uint64_t>(std::max<int64_t>(c.missingFrames, 0));
  s.concealedFrames = static_cast<uint64_t>(std::max<int64_t>(c.concealedFrames.load(std::memory_order_relaxed), 0));
  s.maxBufferLength = c.maxBufferLength;
  s.lastAudio = c.lastAudio;
  s.lastReceive = c.lastReceive;
  // The first historyCount entries are the written ones (the rest are 0),
  // so the running sums over the whole array are theirs.
  const int64_t n = std::min<int64_t>(c.historyCount, static_cast<int64_t>(c.bufferLengthArray.size()));
  if (n >= 1) {
    const double mean = static_cast<double>(c.bufferLengthSum) / static_cast<double>(n);
    // Mean square minus squared mean: lengths 2 and 4 give 20/2 - 9 = 1. Rounding can leave a tiny
    // negative, which sqrt would turn into NaN.
    s.bufferLengthJitterBlocks =
        std::sqrt(std::max(0.0, static_cast<double>(c.bufferLengthSquares) / static_cast<double>(n) - mean * mean));
  }
  return s;
}

}  // namespace ardvex::engine
