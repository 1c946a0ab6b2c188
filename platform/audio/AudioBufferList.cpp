/*
 * Describes, owns and copies lists of float sample buffers whose channels may be interleaved,
 * planar or mixed. A layout gives the width of each buffer; the storage class allocates from it
 * once, and later calls change only byte sizes or samples. The copy walks both lists channel by
 * channel, so their layouts need not agree. A buffer declaring 0 channels has width 1 throughout,
 * which also keeps the frame divisions from dividing by zero.
 */
#include "platform/audio/AudioBufferList.h"

#include <algorithm>
#include <cassert>
#include <cstring>

namespace ardvex::audio {
namespace {

uint32_t carried(uint32_t declaredChannels) { return std::max<uint32_t>(declaredChannels, 1); }

}  // namespace

AudioBufferLayout AudioBufferLayout::interleaved(uint32_t channels) { return {{channels}}; }

AudioBufferLayout AudioBufferLayout::planar(uint32_t channels) {
  // Parentheses matter: planar(3) gives {1, 1, 1}, while braces would make the two-entry list {3,
  // 1}.
  return {std::vector<uint32_t>(channels, 1)};
}

uint32_t AudioBufferLayout::channelCount() const {
  uint32_t total = 0;
  for (const uint32_t channels : channelsPerBuffer) total += carried(channels);
  return total;
}

AudioBufferListStorage::AudioBufferListStorage(const AudioBufferLayout& layout, uint32_t capacityFrames)
    : layout_(layout), capacityFrames_(capacityFrames) {
  buffers_.reserve(layout.channelsPerBuffer.size());
  storage_.reserve(layout.channelsPerBuffer.size());
  for (const uint32_t channels : layout.channelsPerBuffer) {
    const size_t samples = static_cast<size_t>(carried(channels)) * capacityFrames;
    // make_unique value-initialises the array, so samples start at zero; a capacity of 0 still
    // gets one float.
    storage_.push_back(std::make_unique<float[]>(std::max<size_t>(samples, 1)));
    buffers_.push_back(AudioBuffer{channels, 0, storage_.back().get()});
  }
  list_.bufferCount = static_cast<uint32_t>(buffers_.size());
  // The list points into the vector's array, so buffers_ must not grow after this.
  list_.buffers = buffers_.empty() ? nullptr : buffers_.data();
  setFrameCount(capacityFrames);
}

void AudioBufferListStorage::setFrameCount(uint32_t frames) {
  frameCount_ = std::min(frames, capacityFrames_);
  for (AudioBuffer& buffer : buffers_) {
    buffer.byteSize = frameCount_ * carried(buffer.channelCount) * static_cast<uint32_t>(sizeof(float));
  }
}

void AudioBufferListStorage::clear() {
  for (size_t i = 0; i < buffers_.size(); ++i) {
    // Covers the capacity, not the current frame count, so stale samples can't reappear when
    // setFrameCount later raises the count.
    std::memset(storage_[i].get(), 0, sizeof(float) * carried(buffers_[i].channelCount) * capacityFrames_);
  }
}

float& AudioBufferListStorage::sample(uint32_t channel, uint32_t frame) {
  assert(frame < capacityFrames_);
  for (size_t i = 0; i < buffers_.size(); ++i) {
    const uint32_t channels = carried(buffers_[i].channelCount);
    // With layout {1, 1, 2}, channel 3 at frame 5 becomes channel 1 of the third buffer, index 5 ×
    // 2 + 1 = 11.
    if (channel < channels) return storage_[i][static_cast<size_t>(frame) * channels + channel];
    channel -= channels;
  }
  assert(false && "channel beyond the layout");
  return storage_.front()[0];
}

float AudioBufferListStorage::sample(uint32_t channel, uint32_t frame) const {
  return const_cast<AudioBufferListStorage*>(this)->sample(channel, frame);
}

namespace {

// Position in a list counted channel by channel: {2, 1} gives (0, 0), (0, 1), (1, 0), then
// invalid. Advancing past the end does nothing, so an exhausted source stays invalid.
struct ChannelCursor {
  const AudioBufferList& list;
  uint32_t buffer = 0;
  uint32_t channelInBuffer = 0;

  static uint32_t width(const AudioBuffer& buffer) { return std::max<uint32_t>(buffer.channelCount, 1); }
  bool valid() const { return buffer < list.bufferCount; }
  void advance() {
    if (!valid()) return;
    if (++channelInBuffer >= width(list.buffers[buffer])) {
      channelInBuffer = 0;
      ++buffer;
    }
  }
};

}  // namespace

void copyAudioChannels(const AudioBufferList& source, uint32_t sourceOffset, AudioBufferList& destination,
                       uint32_t destinationOffset, uint32_t frames) {
  ChannelCursor from{source};
  ChannelCursor to{destination};
  // The destination drives the loop; both cursors move in the loop header, so a `continue` keeps
  // the channels paired.
  for (; to.valid(); to.advance(), from.advance()) {
    const AudioBuffer& out = destination.buffers[to.buffer];
    if (out.data == nullptr) continue;
    const uint32_t outStride = ChannelCursor::width(out);
    const uint32_t outFrames = out.byteSize / sizeof(float) / outStride;
    // Must precede the unsigned subtraction below, which would otherwise wrap around.
    if (destinationOffset >= outFrames) continue;
    const uint32_t count = std::min(frames, outFrames - destinationOffset);
    float* target = static_cast<float*>(out.data) + static_cast<size_t>(destinationOffset) * outStride + to.channelInBuffer;

    uint32_t copied = 0;
    if (from.valid() && source.buffers[from.buffer].data != nullptr) {
      const AudioBuffer& in = source.buffers[from.buffer];
      const uint32_t inStride = ChannelCursor::width(in);
      const uint32_t inFrames = in.byteSize / sizeof(float) / inStride;
      if (sourceOffset < inFrames) {
        // With 56 frames wanted and 30 left in the source, 30 are copied and the last 26 zeroed
        // below.
        copied = std::min(count, inFrames - sourceOffset);
        const float* origin =
            static_cast<const float*>(in.data) + static_cast<size_t>(sourceOffset) * inStride + from.channelInBuffer;
        if (inStride == 1 && outStride == 1) {
          std::copy_n(origin, copied, target);
        } else {
          for (uint32_t f = 0; f < copied; ++f) target[static_cast<size_t>(f) * outStride] = origin[static_cast<size_t>(f) * inStride];
        }
      }
    }
    // `copied` is still 0 when the source has no such channel, no memory or no frames at the
    // offset, so the whole range becomes silence.
    for (uint32_t f = copied; f < count; ++f) target[static_cast<size_t>(f) * outStride] = 0.0f;
  }
}

uint32_t audioBufferListFrames(const AudioBufferList& list) {
  if (list.bufferCount == 0) return 0;
  uint32_t frames = UINT32_MAX;
  for (const AudioBuffer& buffer : list.span()) {
    // A 1024-byte mono buffer holds 256 frames and a 1600-byte stereo one 200, so a list of both
    // has 200.
    frames = std::min<uint32_t>(frames, buffer.byteSize / sizeof(float) / std::max<uint32_t>(buffer.channelCount, 1));
  }
  return frames;
}

}  // namespace ardvex::audio
