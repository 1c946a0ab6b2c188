#pragma once

#include <algorithm>
#include <atomic>
#include <cstdint>

#include "ArdvexCore/native/SharedAudioRing.h"

namespace ardvex::vdriver {

// The virtual device's reader of the appToDriver ring, feeding the source
// node's ports.
//
// The application's pump writes in bursts of about 10 ms while the graph
// reads a quantum per cycle, so the reader stays keepBack frames behind
// the writer: max(2 x quantum, 1024). It primes there on its first read,
// and primes there again (counted) when the distance to the writer leaves
// 0...16384: a writer more than a ring ahead has overwritten what was next,
// a writer behind the reader is a new ring or a restarted application.
//
// A cycle that finds fewer frames than it needs plays what there is, then
// silence (counted in frames), and the reader then waits where it stands
// until the writer is keepBack ahead again: nothing is skipped or played
// twice, and the cushion is back after a stall instead of the reader riding
// the writer's edge from then on.
//
// Frames before counter 0 (the cushion on a ring that has not yet been
// written that far) are silence and no underrun.
//
// `read` runs on the realtime thread only; the counters may be read
// anywhere.
class DriverRingReader {
 public:
  static constexpr uint64_t kMinKeepBackFrames = 1024;
  static constexpr int64_t kMaxDistanceFrames = static_cast<int64_t>(native::SharedAudioRingLayout::kSlotCount);

  static constexpr uint64_t keepBackFrames(uint32_t quantumFrames) {
    return std::max<uint64_t>(2 * uint64_t{quantumFrames}, kMinKeepBackFrames);
  }

  // Fills `frameCount` frames (one cycle of the graph's quantum) into the
  // planar `outputs`, `channelCount` of them (null ones skipped; channels
  // past 128 get silence). Realtime-safe: no allocation, lock or system call.
  void read(const native::SharedAudioRingView& ring, float* const* outputs, uint32_t channelCount,
            uint32_t frameCount) noexcept;

  // The frame counter the next read starts at (negative: before the first
  // frame); meaningful once primed.
  int64_t position() const noexcept { return position_; }
  uint64_t reprimeCount() const noexcept { return reprimes_.load(std::memory_order_relaxed); }
  uint64_t underrunFrames() const noexcept { return underrunFrames_.load(std::memory_order_relaxed); }

 private:
  bool primed_ = false;
  bool refilling_ = false;
  int64_t position_ = 0;
  std::atomic<uint64_t> reprimes_{0};
  std::atomic<uint64_t> underrunFrames_{0};
};

}  // namespace ardvex::vdriver
