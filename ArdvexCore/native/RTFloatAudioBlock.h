#pragma once

#include <cstdint>
#include <memory>
#include <optional>

namespace ardvex::native {

// One preallocated block of planar 32-bit float audio with per-channel and
// per-sample validity flags and a little metadata. Its storage is made once,
// zero-filled, and never resized, so that the realtime threads that fill and
// drain it never allocate.
//
// A block is shared by reference between the thread that fills it and the
// thread that drains it; which of them may touch it at a given moment is
// decided by the ring that carries it (RTFloatAudioRing.h) or by its owner.
// The block itself does no synchronisation.
class RTFloatAudioBlock final {
 public:
  // Fatal (aborts) when a count is negative or channelCount x capacityFrames
  // x 4 bytes does not fit a signed 64-bit integer.
  RTFloatAudioBlock(int64_t channelCount, int64_t capacityFrames);

  RTFloatAudioBlock(RTFloatAudioBlock&&) noexcept = default;
  RTFloatAudioBlock& operator=(RTFloatAudioBlock&&) noexcept = default;
  RTFloatAudioBlock(const RTFloatAudioBlock&) = delete;
  RTFloatAudioBlock& operator=(const RTFloatAudioBlock&) = delete;

  int64_t channelCount() const noexcept { return channelCount_; }
  // Frames per channel, and so the stride between channels in samples().
  int64_t capacityFrames() const noexcept { return capacityFrames_; }

  // channelCount x capacityFrames floats, channel-major: channel c, frame i
  // is at c * capacityFrames + i.
  float* samples() noexcept { return samples_.get(); }
  const float* samples() const noexcept { return samples_.get(); }
  float* channelSamples(int64_t channel) noexcept { return samples_.get() + channel * capacityFrames_; }
  const float* channelSamples(int64_t channel) const noexcept {
    return samples_.get() + channel * capacityFrames_;
  }

  // One byte per channel; non-zero means the channel holds valid audio.
  uint8_t* channelValid() noexcept { return channelValid_.get(); }
  const uint8_t* channelValid() const noexcept { return channelValid_.get(); }
  bool isChannelValid(int64_t channel) const noexcept { return channelValid_[channel] != 0; }

  // One byte per sample, laid out like samples().
  uint8_t* frameValid() noexcept { return frameValid_.get(); }
  const uint8_t* frameValid() const noexcept { return frameValid_.get(); }

  // Zeroes the first min(count, capacityFrames) samples and sample flags of
  // every channel (the whole capacity when count is absent), clears every
  // channel flag and the timestamps, sequence number and stream ID. Leaves
  // frameCount alone: the caller sets it after filling. A negative count is
  // fatal. Allocates nothing; called by the thread that owns the block.
  void clearFrames(std::optional<int64_t> count = std::nullopt) noexcept;

  // Marks the block empty without touching samples or sample flags: zeroes
  // frameCount, the timestamps, sequence number and stream ID and clears
  // every channel flag. Much cheaper than clearFrames for a block that is
  // about to be overwritten anyway.
  void invalidate() noexcept;

  int64_t frameCount = 0;  // frames in use
  double timestampSeconds = 0.0;
  double receiveTimestampSeconds = 0.0;
  uint32_t sequenceNumber = 0;
  uint32_t streamID = 0;

 private:
  int64_t channelCount_;
  int64_t capacityFrames_;
  std::unique_ptr<float[]> samples_;
  std::unique_ptr<uint8_t[]> channelValid_;
  std::unique_ptr<uint8_t[]> frameValid_;
};

}  // namespace ardvex::native
