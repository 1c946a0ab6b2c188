#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <vector>

namespace ardvex::audio {

// One buffer of 32-bit float samples. Its `channelCount` channels are
// interleaved inside it (frame f, channel c at index channelCount × f + c),
// so a planar list is several one-channel buffers and an interleaved one a
// single buffer of every channel. `byteSize` is what the producer filled:
// frames = (byteSize / 4) / channelCount. Devices may hand out a buffer that
// declares 0 channels; consumers count it as one channel.
struct AudioBuffer {
  uint32_t channelCount = 0;
  uint32_t byteSize = 0;
  void* data = nullptr;
};

// The buffers of one direction of one I/O cycle: a view over an array the
// device owns, valid only during the call that receives it. An empty list
// (no buffers) is what a device passes for a direction it does not have.
struct AudioBufferList {
  uint32_t bufferCount = 0;
  AudioBuffer* buffers = nullptr;

  std::span<AudioBuffer> span() const { return {buffers, bufferCount}; }
};

// How a device arranges its channels into buffers: the channel count of
// each buffer in order, e.g. {2} interleaved stereo, {1, 1} planar stereo,
// {1, 1, 2} two mono buffers and a stereo one. An entry of 0 is a buffer
// that declares no channels and carries one.
struct AudioBufferLayout {
  std::vector<uint32_t> channelsPerBuffer;

  static AudioBufferLayout interleaved(uint32_t channels);
  static AudioBufferLayout planar(uint32_t channels);

  // Channels a consumer sees: the sum with 0 counted as 1.
  uint32_t channelCount() const;
  bool empty() const { return channelsPerBuffer.empty(); }
};

// Owned, zeroed storage for a buffer list of a given layout and frame
// capacity, allocated once. setFrameCount (no allocation) sets every
// buffer's byte size for that many frames; the list then describes them.
// Used by devices for the lists they pass to I/O procs, and by tests that
// call capture or render code directly.
class AudioBufferListStorage {
 public:
  AudioBufferListStorage() = default;
  AudioBufferListStorage(const AudioBufferLayout& layout, uint32_t capacityFrames);
  AudioBufferListStorage(AudioBufferListStorage&&) noexcept = default;
  AudioBufferListStorage& operator=(AudioBufferListStorage&&) noexcept = default;

  // frames is clamped to the capacity.
  void setFrameCount(uint32_t frames);
  uint32_t frameCount() const { return frameCount_; }
  uint32_t capacityFrames() const { return capacityFrames_; }

  // Zeroes every sample up to the capacity.
  void clear();

  AudioBufferList* list() { return &list_; }
  const AudioBufferList* list() const { return &list_; }
  const AudioBufferLayout& layout() const { return layout_; }

  // Sample of channel `channel` (counted across buffers, 0 as 1) at frame
  // `frame`, wherever the layout puts it.
  float& sample(uint32_t channel, uint32_t frame);
  float sample(uint32_t channel, uint32_t frame) const;

 private:
  AudioBufferLayout layout_;
  uint32_t capacityFrames_ = 0;
  uint32_t frameCount_ = 0;
  std::vector<AudioBuffer> buffers_;
  std::vector<std::unique_ptr<float[]>> storage_;
  AudioBufferList list_;
};

// Copies `frames` frames of every channel (counted across buffers, a buffer
// declaring 0 channels as 1) from `source` starting at frame `sourceOffset`
// into `destination` starting at frame `destinationOffset`, whatever the two
// layouts: planar to interleaved and back. Destination channels the source
// lacks, and frames past the end of a source buffer (its byteSize) or in a
// buffer without memory, become 0; source channels the destination lacks
// are dropped; nothing is written past a destination buffer's byteSize.
// Realtime-safe: no allocation, no lock.
void copyAudioChannels(const AudioBufferList& source, uint32_t sourceOffset, AudioBufferList& destination,
                       uint32_t destinationOffset, uint32_t frames);

// The smallest frame count over the list's buffers ((byteSize / 4) /
// channels, 0 channels as 1); 0 for a list without buffers.
uint32_t audioBufferListFrames(const AudioBufferList& list);

}  // namespace ardvex::audio
