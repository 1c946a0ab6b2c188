/*
 * Copies frames from the driverToApp ring into an interleaved buffer and fills with silence
 * whatever the device has not written yet. Each read settles its position first (prime, catch up
 * or carry on), then copies up to a write index loaded once, so frames published meanwhile wait
 * for the next call. The position is kept here and also stored in the ring.
 */
#include "ArdvexCore/devices/SharedAudioRingReader.h"

#include <algorithm>
#include <cstring>

namespace ardvex::devices {

using native::SharedRingDirection;
using native::SharedAudioRingLayout::kChannels;
using native::SharedAudioRingLayout::kSlotCount;

uint32_t SharedAudioRingReader::read(const native::SharedAudioRingView& ring, float* output, uint32_t frameCount,
                                     uint32_t channelCount) noexcept {
  if (output == nullptr || frameCount == 0) return 0;
  uint32_t copied = std::min(channelCount, kChannels);
  constexpr auto direction = SharedRingDirection::driverToApp;

  // The generation before the write index: a device that restarts bumps the
  // generation and then writes from a new position.
  uint32_t generation = ring.driverGeneration().load(std::memory_order_acquire);
  if (generation != lastGeneration_.load(std::memory_order_relaxed)) {
    lastGeneration_.store(generation, std::memory_order_relaxed);
    // Without priming again, a stored position of 50000 against a restarted writer at 480 would
    // read as silence until the writer passed 50000.
    primed_.store(false, std::memory_order_relaxed);
  }
  uint64_t writeIndex = ring.writeIndex(direction).load(std::memory_order_acquire);
  uint64_t position = readPosition_.load(std::memory_order_relaxed);
  if (!primed_.load(std::memory_order_relaxed)) {
    primed_.store(true, std::memory_order_relaxed);
    // The priming read starts level with the writer, so it is all silence: 480 frames asked for
    // add 480 underruns.
    position = writeIndex;
  }
  // With 16384 slots, position 1000 and write index 20000, reading resumes at 11808. The skipped
  // frames are not counted as underruns.
  if (writeIndex > position + kSlotCount) position = writeIndex - kCatchUpFrames;

  uint64_t silent = 0;
  for (uint32_t f = 0; f < frameCount; ++f) {
    float* frame = output + static_cast<size_t>(f) * channelCount;
    if (position >= writeIndex) {
      std::fill(frame, frame + channelCount, 0.0f);
      ++silent;
      continue;
    }
    std::memcpy(frame, ring.slot(direction, position), copied * sizeof(float));
    std::fill(frame + copied, frame + channelCount, 0.0f);
    ++position;
  }
  if (silent != 0) underrunCount_.fetch_add(silent, std::memory_order_relaxed);
  readPosition_.store(position, std::memory_order_relaxed);
  ring.readIndex(direction).store(position, std::memory_order_release);
  return frameCount;
}

void SharedAudioRingReader::resetPosition() noexcept {
  primed_.store(false, std::memory_order_relaxed);
  readPosition_.store(0, std::memory_order_relaxed);
}

void SharedAudioRingReader::resetAll() noexcept {
  resetPosition();
  underrunCount_.store(0, std::memory_order_relaxed);
  lastGeneration_.store(0, std::memory_order_relaxed);
}

}  // namespace ardvex::devices
