/*
 * Copies one cycle from the ring's interleaved slots into planar channel buffers. read first
 * settles position_ against the writer's counter, then copies what is there, fills up with silence
 * and publishes its own counter in the ring. The position and both flags carry over between
 * cycles, so calls must not overlap.
 */
#include "vdriver/DriverRingReader.h"

#include <algorithm>

namespace ardvex::vdriver {

using native::SharedRingDirection;
using native::SharedAudioRingLayout::kChannels;

void DriverRingReader::read(const native::SharedAudioRingView& ring, float* const* outputs, uint32_t channelCount,
                            uint32_t frameCount) noexcept {
  // Counters stay far below 2^63: signed arithmetic lets the cushion sit
  // before frame 0 and a writer behind the reader show as a negative distance.
  const auto writer = static_cast<int64_t>(ring.writeIndex(SharedRingDirection::appToDriver).load(std::memory_order_acquire));
  const auto keepBack = static_cast<int64_t>(keepBackFrames(frameCount));
  const int64_t distance = writer - position_;
  // With a quantum of 256 the cushion is 1024 frames, so a first read with the writer at 5000
  // starts at 3976.
  if (!primed_ || distance < 0 || distance > kMaxDistanceFrames) {
    if (primed_) reprimes_.fetch_add(1, std::memory_order_relaxed);
    primed_ = true;
    refilling_ = false;
    position_ = writer - keepBack;
  } else if (refilling_ && distance >= keepBack) {
    refilling_ = false;
  }

  const int64_t available = refilling_ ? 0 : std::max<int64_t>(0, writer - position_);
  const auto sounding = static_cast<uint32_t>(std::min<int64_t>(available, frameCount));
  const uint32_t fromRing = std::min(channelCount, kChannels);
  for (uint32_t f = 0; f < sounding; ++f) {
    const int64_t frame = position_ + f;
    // A ring written up to 300 primes at -724: its first 724 frames are silence.
    if (frame < 0) {
      for (uint32_t c = 0; c < channelCount; ++c) {
        if (outputs[c] != nullptr) outputs[c][f] = 0.0f;
      }
      continue;
    }
    const float* slot = ring.slot(SharedRingDirection::appToDriver, static_cast<uint64_t>(frame));
    for (uint32_t c = 0; c < fromRing; ++c) {
      if (outputs[c] != nullptr) outputs[c][f] = slot[c];
    }
    for (uint32_t c = fromRing; c < channelCount; ++c) {
      if (outputs[c] != nullptr) outputs[c][f] = 0.0f;
    }
  }
  for (uint32_t c = 0; c < channelCount; ++c) {
    if (outputs[c] != nullptr) std::fill(outputs[c] + sounding, outputs[c] + frameCount, 0.0f);
  }
  position_ += sounding;
  // With 100 frames there for 256, the position moves by 100 and 156 count as underrun. While
  // refilling, whole cycles of 256 are counted.
  if (sounding < frameCount) {
    underrunFrames_.fetch_add(frameCount - sounding, std::memory_order_relaxed);
    refilling_ = true;
  }
  // Where the device stands, for the application's diagnostics.
  if (position_ >= 0) {
    ring.readIndex(SharedRingDirection::appToDriver).store(static_cast<uint64_t>(position_), std::memory_order_release);
  }
}

}  // namespace ardvex::vdriver
