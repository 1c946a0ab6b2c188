/*
 * Scales output buffers with a linear gain ramp. fadeIn and fadeOut publish a request in one
 * atomic word, apply picks it up at its next call, and silenced_ reports when a fall has been
 * followed by a fully silent cycle.
 */
#include "ArdvexCore/devices/OutputFade.h"

#include <algorithm>

namespace ardvex::devices {

void OutputFade::fadeIn() {
  silenced_.store(false, std::memory_order_relaxed);
  // The upper bits count requests, so repeating the same fade still differs from seen_. Load and
  // store are separate steps, so requests must not overlap.
  const uint32_t generation = (request_.load(std::memory_order_relaxed) >> 2) + 1;
  request_.store((generation << 2) | kRise, std::memory_order_release);
}

void OutputFade::fadeOut() {
  silenced_.store(false, std::memory_order_relaxed);
  const uint32_t generation = (request_.load(std::memory_order_relaxed) >> 2) + 1;
  request_.store((generation << 2) | kFall, std::memory_order_release);
}

void OutputFade::apply(audio::AudioBufferList& list, uint32_t frames) {
  const uint32_t request = request_.load(std::memory_order_acquire);
  if (request != seen_) {
    seen_ = request;
    fallDone_ = false;
    // A rise starts from zero, while a fall continues from the present gain, such as 0.4 in
    // mid-rise.
    if ((request & 3u) == kRise) gain_ = 0.0f;
  }
  const uint32_t mode = seen_ & 3u;
  if (mode == kPass || (mode == kRise && gain_ >= 1.0f)) return;
  if (mode == kFall && gain_ <= 0.0f) {
    for (audio::AudioBuffer& buffer : list.span()) {
      if (buffer.data != nullptr) std::fill_n(static_cast<float*>(buffer.data), buffer.byteSize / sizeof(float), 0.0f);
    }
    // The cycle after the one the fall ended in was all silence.
    if (fallDone_) silenced_.store(true, std::memory_order_release);
    fallDone_ = true;
    return;
  }
  const float step = (mode == kRise ? 1.0f : -1.0f) / float(kFrames);
  for (audio::AudioBuffer& buffer : list.span()) {
    if (buffer.data == nullptr || buffer.channelCount == 0) continue;
    const uint32_t channels = buffer.channelCount;
    // 4096 bytes with 2 channels hold 512 frames, even if more are asked for.
    const uint32_t bufferFrames = std::min<uint32_t>(frames, buffer.byteSize / (sizeof(float) * channels));
    // Each buffer starts from the same gain, so separate channel buffers ramp alike; gain_
    // advances once, after the loop.
    float gain = gain_;
    for (uint32_t f = 0; f < bufferFrames; ++f) {
      gain = std::clamp(gain + step, 0.0f, 1.0f);
      float* frame = static_cast<float*>(buffer.data) + size_t(f) * channels;
      for (uint32_t c = 0; c < channels; ++c) frame[c] *= gain;
    }
  }
  gain_ = std::clamp(gain_ + step * float(frames), 0.0f, 1.0f);
  if (mode == kFall && gain_ <= 0.0f) fallDone_ = true;
}

}  // namespace ardvex::devices
