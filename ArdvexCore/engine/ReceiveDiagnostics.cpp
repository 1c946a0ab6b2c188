#include "ArdvexCore/engine/ReceiveDiagnostics.h"

#include <algorithm>
#include <cmath>

#include "ArdvexCore/engine/ReceiveSourceRuntime.h"

namespace ardvex::engine {

ReceiveChannelDiagnosticsSnapshot ReceiveChannelDiagnosticsSnapshot::capture(const ReceiveChannelRuntime& c) {
  ReceiveChannelDiagnosticsSnapshot s;
  s.audioBufferHead = c.audioBufferHead;
  s.audioBufferTail = c.audioBufferTail;
  s.playableFrames = static_cast<uint64_t>(std::max<int64_t>(c.playableFrames, 0));
  s.missingFrames = static_cast<uint64_t>(std::max<int64_t>(c.missingFrames, 0));
  s.concealedFrames = static_cast<uint64_t>(std::max<int64_t>(c.concealedFrames.load(std::memory_order_relaxed), 0));
  s.maxBufferLength = c.maxBufferLength;
  s.lastAudio = c.lastAudio;
  s.lastReceive = c.lastReceive;
  const int64_t n = std::min<int64_t>(c.historyCount, static_cast<int64_t>(c.bufferLengthArray.size()));
  if (n >= 1) {
    double sum = 0;
    double squares = 0;
    for (int64_t i = 0; i < n; ++i) {
      const auto v = static_cast<double>(c.bufferLengthArray[static_cast<size_t>(i)]);
      sum += v;
      squares += v * v;
    }
    const double mean = sum / static_cast<double>(n);
    s.bufferLengthJitterBlocks = std::sqrt(std::max(0.0, squares / static_cast<double>(n) - mean * mean));
  }
  return s;
}

}  // namespace ardvex::engine
