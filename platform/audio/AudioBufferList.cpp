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
    storage_.push_back(std::make_unique<float[]>(std::max<size_t>(samples, 1)));
    buffers_.push_back(AudioBuffer{channels, 0, storage_.back().get()});
  }
  list_.bufferCount = static_cast<uint32_t>(buffers_.size());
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
    std::memset(storage_[i].get(), 0, sizeof(float) * carried(buffers_[i].channelCount) * capacityFrames_);
  }
}

float& AudioBufferListStorage::sample(uint32_t channel, uint32_t frame) {
  assert(frame < capacityFrames_);
  for (size_t i = 0; i < buffers_.size(); ++i) {
    const uint32_t channels = carried(buffers_[i].channelCount);
    if (channel < channels) return storage_[i][static_cast<size_t>(frame) * channels + channel];
    channel -= channels;
  }
  assert(false && "channel beyond the layout");
  return storage_.front()[0];
}

float AudioBufferListStorage::sample(uint32_t channel, uint32_t frame) const {
  return const_cast<AudioBufferListStorage*>(this)->sample(channel, frame);
}

}  // namespace ardvex::audio
