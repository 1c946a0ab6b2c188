#pragma once

#include <cstdint>

#include "ArdvexCore/native/SharedAudioRing.h"

namespace ardvex::devices {

// The writing side of one ring of the shared region. The application
// writes appToDriver with it; the virtual device (and tests standing in for
// it) write driverToApp.
//
// The writer never looks at the reader's readIndex and never refuses or
// waits: the reader has to keep within 16384 frames of it.
namespace SharedAudioRingWriter {

// Copies `frameCount` interleaved frames of `channelCount` samples (the
// input's stride) into the ring's next slots: the first min(channelCount,
// 128) samples of each, the rest of the slot 0.0. Stores the ring's
// sampleRate (48000 for 0) and channel count, then publishes the new
// writeIndex with a release store. Returns `frameCount`; 0 without frames.
// Realtime-safe: no allocation, no lock, no system call.
uint32_t write(const native::SharedAudioRingView& ring, native::SharedRingDirection direction, const float* frames,
               uint32_t frameCount, uint32_t channelCount, uint32_t sampleRate) noexcept;

// The same from planar input, as a device's mono ports hold it: channel c
// is `channels[c]` (null: silence), `channelCount` of them (at most 128
// are used).
uint32_t writePlanar(const native::SharedAudioRingView& ring, native::SharedRingDirection direction,
                     const float* const* channels, uint32_t channelCount, uint32_t frameCount,
                     uint32_t sampleRate) noexcept;

}  // namespace SharedAudioRingWriter
}  // namespace ardvex::devices
