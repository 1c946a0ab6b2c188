#pragma once

#include <opus.h>

#include <cstdint>
#include <memory>
#include <span>

#include "ArdvexCore/engine/OpusApplication.h"
#include "ArdvexCore/engine/OpusError.h"

namespace ardvex::engine {

// One libopus encoder state, owned. Inside this namespace the name means
// this class; the library's C type is ::OpusEncoder.
//
// Not thread-safe: one thread at a time may use an encoder (the outbound
// worker, or the pool lane that encodes its channel). Nothing here
// allocates after create, and nothing logs: callers report the error text.
class OpusEncoder final {
 public:
  // A library encoder for `sampleRate` (8000, 12000, 16000, 24000 or 48000)
  // and `channels` (1 or 2); createFailed with the library's code when it
  // refuses. Allocates the state.
  static OpusResult<OpusEncoder> create(int32_t sampleRate, int32_t channels, OpusApplication application);

  OpusEncoder(OpusEncoder&&) noexcept = default;
  OpusEncoder& operator=(OpusEncoder&&) noexcept = default;

  // Each sends one request; ctlFailed with the library's code unless it
  // answers OPUS_OK. Booleans go as 1 or 0.
  OpusStatus setComplexity(int32_t complexity);        // 4010, 0 to 10
  OpusStatus setSignal(bool voice);                    // 4024, 3001 voice or 3002 music
  OpusStatus setBitrate(int32_t bitsPerSecond);        // 4002
  OpusStatus setVBR(bool enabled);                     // 4006
  OpusStatus setVBRConstraint(bool constrained);       // 4020
  OpusStatus setInbandFEC(bool enabled);               // 4012
  OpusStatus setPacketLossPercent(int32_t percent);    // 4014, 0 to 100
  OpusStatus setDTX(bool enabled);                     // 4016
  // 4050. The linked libopus has no deep redundancy and answers
  // OPUS_UNIMPLEMENTED: callers that set it ignore the result.
  OpusStatus setDREDDuration(int32_t duration);
  OpusStatus setMaxBandwidthFullband();                // 4004 with 1105
  OpusStatus reset();                                  // 4028: as freshly made, settings kept

  // The bit rate in force (4003), in bits per second.
  OpusResult<int32_t> bitrate() const;

  // Encodes `frameSize` frames per channel from the interleaved `pcm`
  // (frameSize × channels floats, nominally within ±1) into `output`, at
  // most its size in bytes; gives the byte count, which may be 0 (nothing
  // worth sending). encodeFailed with the library's code on failure, and
  // with OPUS_BAD_ARG when `pcm` is shorter than one frame of every channel.
  OpusResult<int32_t> encode(std::span<const float> pcm, int32_t frameSize, std::span<uint8_t> output);

  ::OpusEncoder* handle() const noexcept { return encoder_.get(); }
  int32_t sampleRate() const noexcept { return sampleRate_; }
  int32_t channels() const noexcept { return channels_; }

 private:
  struct Release {
    void operator()(::OpusEncoder* encoder) const noexcept { opus_encoder_destroy(encoder); }
  };

  OpusEncoder(::OpusEncoder* encoder, int32_t sampleRate, int32_t channels) noexcept
      : encoder_(encoder), sampleRate_(sampleRate), channels_(channels) {}
  OpusStatus setInt(int32_t request, int32_t value);

  std::unique_ptr<::OpusEncoder, Release> encoder_;
  int32_t sampleRate_ = 0;
  int32_t channels_ = 0;
};

}  // namespace ardvex::engine
