/*
 * Writes blocks of float frames into one direction of the shared ring, from interleaved or planar
 * input. Both entry points take the same path: beginWrite stores rate and channel count and
 * returns the current write index, the frames go into the slots from there on, and one release
 * store of the index publishes the block. There must be a single writer per direction, since the
 * index is loaded and stored without a read-modify-write.
 */
#include "ArdvexCore/devices/SharedAudioRingWriter.h"

#include <algorithm>
#include <cstring>

namespace ardvex::devices::SharedAudioRingWriter {

using native::SharedAudioRingLayout::kChannels;
using native::SharedAudioRingLayout::kDefaultSampleRate;

namespace {

// Stores the header words; the index the frames go at.
uint64_t beginWrite(const native::SharedAudioRingView& ring, native::SharedRingDirection direction, uint32_t channels,
                    uint32_t sampleRate) noexcept {
  // Relaxed is enough for both header words: the release store of the write index follows them, so
  // a reader that acquires the new index sees them too.
  ring.sampleRate(direction).store(sampleRate == 0 ? kDefaultSampleRate : sampleRate, std::memory_order_relaxed);
  ring.secondWord(direction).store(channels, std::memory_order_relaxed);
  // Only this side stores the write index, so a relaxed load sees its own
  // last store.
  return ring.writeIndex(direction).load(std::memory_order_relaxed);
}

}  // namespace

uint32_t write(const native::SharedAudioRingView& ring, native::SharedRingDirection direction, const float* frames,
               uint32_t frameCount, uint32_t channelCount, uint32_t sampleRate) noexcept {
  if (frames == nullptr || frameCount == 0) return 0;
  uint32_t copied = std::min(channelCount, kChannels);
  uint64_t writeIndex = beginWrite(ring, direction, copied, sampleRate);
  for (uint32_t f = 0; f < frameCount; ++f) {
    float* slot = ring.slot(direction, writeIndex + f);
    // The source advances by the full channelCount even when fewer are copied: of 200 channels the
    // first 128 are taken, and the next frame starts 200 samples on.
    const float* source = frames + static_cast<size_t>(f) * channelCount;
    if (copied != 0) std::memcpy(slot, source, copied * sizeof(float));
    // Clears what an earlier, wider frame may have left in the slot.
    std::fill(slot + copied, slot + kChannels, 0.0f);
  }
  ring.writeIndex(direction).store(writeIndex + frameCount, std::memory_order_release);
  return frameCount;
}

uint32_t writePlanar(const native::SharedAudioRingView& ring, native::SharedRingDirection direction,
                     const float* const* channels, uint32_t channelCount, uint32_t frameCount,
                     uint32_t sampleRate) noexcept {
  if (channels == nullptr || frameCount == 0) return 0;
  uint32_t copied = std::min(channelCount, kChannels);
  uint64_t writeIndex = beginWrite(ring, direction, copied, sampleRate);
  for (uint32_t f = 0; f < frameCount; ++f) {
    float* slot = ring.slot(direction, writeIndex + f);
    // A null channel still takes its place as silence, so the channels after it keep their
    // numbers.
    for (uint32_t c = 0; c < copied; ++c) slot[c] = channels[c] != nullptr ? channels[c][f] : 0.0f;
    std::fill(slot + copied, slot + kChannels, 0.0f);
  }
  ring.writeIndex(direction).store(writeIndex + frameCount, std::memory_order_release);
  return frameCount;
}

}  // namespace ardvex::devices::SharedAudioRingWriter
