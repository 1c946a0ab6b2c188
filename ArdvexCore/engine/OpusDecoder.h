#pragma once

#include <opus.h>

#include <array>
#include <cstdint>
#include <memory>
#include <span>

#include "ArdvexCore/engine/OpusError.h"

namespace ardvex::engine {

class OpusDREDState;

// One libopus decoder state, owned, with the soft clipper's memory that
// carries from one decoded frame to the next. Inside this namespace the name
// means this class; the library's C type is ::OpusDecoder.
//
// Not thread-safe: one thread at a time may use a decoder (the drain, or the
// pool lane that decodes its channel). Nothing here allocates after create.
class OpusDecoder final {
 public:
  // A library decoder for `sampleRate` (8000, 12000, 16000, 24000 or 48000)
  // and `channels` (1 or 2), with a soft-clip memory of one zero per
  // channel; createFailed with the library's code when it refuses.
  static OpusResult<OpusDecoder> create(int32_t sampleRate, int32_t channels);

  OpusDecoder(OpusDecoder&&) noexcept = default;
  OpusDecoder& operator=(OpusDecoder&&) noexcept = default;

  // Decodes one frame into the interleaved `pcm` (frameSize × channels
  // floats): `packet` itself, its in-band FEC copy of the frame before it
  // when `decodeFEC` is set, or, for an empty packet, the library's
  // concealment of a lost frame. Gives the samples per channel, soft-clipped
  // in place when there are any. decodeFailed with the library's code on
  // failure, and with OPUS_BAD_ARG when `pcm` is shorter than the frame.
  OpusResult<int32_t> decode(std::span<const uint8_t> packet, std::span<float> pcm, int32_t frameSize,
                             bool decodeFEC);

  // Restores `frameSize` frames ending `offset` samples before the packet
  // `state` was parsed from, with the same result handling as decode. The
  // linked libopus has no deep redundancy: always decodeFailed with
  // OPUS_UNIMPLEMENTED.
  OpusResult<int32_t> decodeDRED(const OpusDREDState& state, int32_t offset, std::span<float> pcm,
                                 int32_t frameSize);

  // 4028: as freshly made; the soft-clip memory goes back to zeros.
  OpusStatus reset();

  ::OpusDecoder* handle() const noexcept { return decoder_.get(); }
  int32_t sampleRate() const noexcept { return sampleRate_; }
  int32_t channels() const noexcept { return channels_; }
  // One value per channel, for opus_pcm_soft_clip by callers that decode
  // through the handle directly.
  std::span<float> softClipMemory() noexcept { return std::span(softClipMemory_).first(channelCount()); }
  std::span<const float> softClipMemory() const noexcept {
    return std::span(softClipMemory_).first(channelCount());
  }

 private:
  struct Release {
    void operator()(::OpusDecoder* decoder) const noexcept { opus_decoder_destroy(decoder); }
  };

  OpusDecoder(::OpusDecoder* decoder, int32_t sampleRate, int32_t channels) noexcept
      : decoder_(decoder), sampleRate_(sampleRate), channels_(channels) {}
  size_t channelCount() const noexcept { return static_cast<size_t>(channels_); }
  bool holdsFrame(std::span<const float> pcm, int32_t frameSize) const noexcept;
  OpusResult<int32_t> finishDecode(int32_t result, std::span<float> pcm);

  std::unique_ptr<::OpusDecoder, Release> decoder_;
  int32_t sampleRate_ = 0;
  int32_t channels_ = 0;
  // libopus decodes at most two channels per state.
  std::array<float, 2> softClipMemory_{};
};

}  // namespace ardvex::engine
