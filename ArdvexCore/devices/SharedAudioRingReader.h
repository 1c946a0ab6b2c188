#pragma once

#include <atomic>
#include <cstdint>

#include "ArdvexCore/native/SharedAudioRing.h"

namespace ardvex::devices {

// The application's reader of the driverToApp ring.
//
// It starts ("primes") at the device's write position, skipping whatever
// was written before, and primes again whenever the device changes
// driverGeneration. Frames not yet written read as silence and count as
// underruns; a reader that has fallen more than a whole ring behind jumps
// to half a ring behind the writer.
//
// `read` runs on one thread (the pump's); the getters and `resetPosition`
// may be called from others, hence the relaxed atomics.
class SharedAudioRingReader {
 public:
  // Fills `frameCount` interleaved frames of `channelCount` samples (the
  // output's stride): ring channels up to 128, then 0.0. Stores the new read
  // position into the ring's readIndex with a release store. Returns
  // `frameCount` even when some or all frames were silence; 0 without an
  // output or frames. Realtime-safe.
  uint32_t read(const native::SharedAudioRingView& ring, float* output, uint32_t frameCount,
                uint32_t channelCount) noexcept;

  // Forget where reading stood (the next read primes); keeps the underrun
  // count and the last generation.
  void resetPosition() noexcept;
  // Everything, as after a fresh start.
  void resetAll() noexcept;

  uint64_t readPosition() const noexcept { return readPosition_.load(std::memory_order_relaxed); }
  uint64_t underrunCount() const noexcept { return underrunCount_.load(std::memory_order_relaxed); }

  // How far behind the writer a reader that lost a whole ring starts again.
  static constexpr uint64_t kCatchUpFrames = 8192;

 private:
  std::atomic<bool> primed_{false};
  std::atomic<uint64_t> readPosition_{0};
  std::atomic<uint64_t> underrunCount_{0};
  std::atomic<uint32_t> lastGeneration_{0};
};

}  // namespace ardvex::devices
