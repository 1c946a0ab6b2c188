#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>

#include "ArdvexCore/native/ZeroPageStorage.h"

namespace ardvex::native {

// One preallocated block of planar 32-bit float audio with per-channel and
// per-sample validity flags and a little metadata. Its storage is made once,
// zero-filled, and never resized, so that the realtime threads that fill and
// drain it never allocate.
//
// The per-sample flags are bits (one 64-bit word per 64 frames of each
// channel): as bytes they were a fifth of every block. The storage is
// zero pages (ZeroPageStorage), its own or a ring's, so a block costs
// memory only once something is written into it.
//
// A block is shared by reference between the thread that fills it and the
// thread that drains it; which of them may touch it at a given moment is
// decided by the ring that carries it (RTFloatAudioRing.h) or by its owner.
// The block itself does no synchronisation.
class RTFloatAudioBlock final {
 public:
  // Fatal (aborts) when a count is negative or the storage size does not fit
  // a signed 64-bit integer.
  RTFloatAudioBlock(int64_t channelCount, int64_t capacityFrames);

  RTFloatAudioBlock(RTFloatAudioBlock&&) noexcept = default;
  RTFloatAudioBlock& operator=(RTFloatAudioBlock&&) noexcept = default;
  RTFloatAudioBlock(const RTFloatAudioBlock&) = delete;
  RTFloatAudioBlock& operator=(const RTFloatAudioBlock&) = delete;

  // Bytes of samples and flags one block of this shape needs (the
  // ring's stride, a multiple of 64). Fatal on a negative count or overflow.
  static int64_t storageBytes(int64_t channelCount, int64_t capacityFrames);

  int64_t channelCount() const noexcept { return channelCount_; }
  // Frames per channel, and so the stride between channels in samples().
  int64_t capacityFrames() const noexcept { return capacityFrames_; }

  // channelCount x capacityFrames floats, channel-major: channel c, frame i
  // is at c * capacityFrames + i.
  float* samples() noexcept { return samples_; }
  const float* samples() const noexcept { return samples_; }
  float* channelSamples(int64_t channel) noexcept { return samples_ + channel * capacityFrames_; }
  const float* channelSamples(int64_t channel) const noexcept { return samples_ + channel * capacityFrames_; }

  // One byte per channel; non-zero means the channel holds valid audio.
  uint8_t* channelValid() noexcept { return channelValid_.get(); }
  const uint8_t* channelValid() const noexcept { return channelValid_.get(); }
  bool isChannelValid(int64_t channel) const noexcept { return channelValid_[channel] != 0; }

  // Per-sample validity. Frames are 0 ..< capacityFrames of a channel below
  // channelCount (callers keep to that, as with the samples).
  bool isFrameValid(int64_t channel, int64_t frame) const noexcept {
    return (validWords(channel)[frame >> 6] >> (frame & 63)) & 1u;
  }
  void setFrameValid(int64_t channel, int64_t frame) noexcept {
    validWords(channel)[frame >> 6] |= uint64_t{1} << (frame & 63);
  }
  // Marks frames from ..< to valid, or invalid.
  void setFramesValid(int64_t channel, int64_t from, int64_t to) noexcept;
  void setFramesInvalid(int64_t channel, int64_t from, int64_t to) noexcept;
  // Whether every frame of from ..< from + count is valid (true for none).
  bool allFramesValid(int64_t channel, int64_t from, int64_t count) const noexcept;
  // This channel's frames 0 ..< count take the validity of `source`'s
  // channel `sourceChannel` from `sourceFrame` on.
  void copyFrameValidity(int64_t channel, const RTFloatAudioBlock& source, int64_t sourceChannel,
                         int64_t sourceFrame, int64_t count) noexcept;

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
  friend class RTFloatAudioRing;
  // A block over `storage` (storageBytes long, zeroed), which its owner
  // keeps alive.
  RTFloatAudioBlock(int64_t channelCount, int64_t capacityFrames, std::byte* storage);
  void attach(std::byte* storage) noexcept;
  int64_t wordsPerChannel() const noexcept { return (capacityFrames_ + 63) >> 6; }
  uint64_t* validWords(int64_t channel) noexcept { return frameValid_ + channel * wordsPerChannel(); }
  const uint64_t* validWords(int64_t channel) const noexcept { return frameValid_ + channel * wordsPerChannel(); }

  int64_t channelCount_;
  int64_t capacityFrames_;
  ZeroPageStorage owned_;
  float* samples_ = nullptr;
  uint64_t* frameValid_ = nullptr;
  std::unique_ptr<uint8_t[]> channelValid_;
};

}  // namespace ardvex::native
