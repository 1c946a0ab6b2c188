#include "ArdvexCore/devices/SharedAudioRingWriter.h"

#include <algorithm>
#include <cstring>

namespace ardvex::devices::SharedAudioRingWriter {

using native::SharedAudioRingLayout::kChannels;
using native::SharedAudioRingLayout::kDefaultSampleRate;

uint32_t write(const native::SharedAudioRingView& ring, native::SharedRingDirection direction, const float* frames,
               uint32_t frameCount, uint32_t channelCount, uint32_t sampleRate) noexcept {
  if (frames == nullptr || frameCount == 0) return 0;
  uint32_t copied = std::min(channelCount, kChannels);
  ring.sampleRate(direction).store(sampleRate == 0 ? kDefaultSampleRate : sampleRate, std::memory_order_relaxed);
  ring.secondWord(direction).store(copied, std::memory_order_relaxed);
  // Only this side stores the write index, so a relaxed load sees its own
  // last store.
  uint64_t writeIndex = ring.writeIndex(direction).load(std::memory_order_relaxed);
  for (uint32_t f = 0; f < frameCount; ++f) {
    float* slot = ring.slot(direction, writeIndex + f);
    const float* source = frames + static_cast<size_t>(f) * channelCount;
    if (copied != 0) std::memcpy(slot, source, copied * sizeof(float));
    std::fill(slot + copied, slot + kChannels, 0.0f);
  }
  ring.writeIndex(direction).store(writeIndex + frameCount, std::memory_order_release);
  return frameCount;
}

}  // namespace ardvex::devices::SharedAudioRingWriter
