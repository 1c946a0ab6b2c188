#pragma once

#include <cstdint>
#include <memory>
#include <span>

#include "ArdvexCore/engine/OpusError.h"
#include "ArdvexCore/native/OpusDeepRedundancy.h"

namespace ardvex::engine {

// Deep redundancy (DRED): the parsed redundancy of one stream, from which an
// OpusDecoder restores lost frames. The linked libopus has none
// (ArdvexCore/native/OpusDeepRedundancy.h): create always fails with
// OPUS_UNIMPLEMENTED, so callers treat deep redundancy as unavailable.
class OpusDREDState final {
 public:
  // createFailed with the library's code when no state can be made.
  static OpusResult<OpusDREDState> create();

  OpusDREDState(OpusDREDState&&) noexcept = default;
  OpusDREDState& operator=(OpusDREDState&&) noexcept = default;

  const ArdvexOpusDRED* handle() const noexcept { return state_.get(); }
  ArdvexOpusDRED* handle() noexcept { return state_.get(); }

 private:
  struct Release {
    void operator()(ArdvexOpusDRED* state) const noexcept { opusDREDFree(state); }
  };

  explicit OpusDREDState(ArdvexOpusDRED* state) noexcept : state_(state) {}

  std::unique_ptr<ArdvexOpusDRED, Release> state_;
};

// The parser that reads a frame's redundancy into an OpusDREDState; one is
// shared by every stream of the drain. Without models it is a stub: create
// succeeds, parse always fails with OPUS_UNIMPLEMENTED.
class OpusDREDDecoderState final {
 public:
  // createFailed with the library's code when no parser can be made.
  static OpusResult<OpusDREDDecoderState> create();

  OpusDREDDecoderState(OpusDREDDecoderState&&) noexcept = default;
  OpusDREDDecoderState& operator=(OpusDREDDecoderState&&) noexcept = default;

  // Reads the redundancy of `packet` (at most `maxDREDSamples` samples at
  // `sampleRate`) into `state`; gives the samples of redundancy available,
  // 0 for none. decodeFailed with the library's code on failure.
  OpusResult<int32_t> parse(OpusDREDState& state, std::span<const uint8_t> packet, int32_t maxDREDSamples,
                            int32_t sampleRate);

  ArdvexOpusDREDDecoder* handle() const noexcept { return parser_.get(); }

 private:
  struct Release {
    void operator()(ArdvexOpusDREDDecoder* parser) const noexcept { opusDREDDecoderDestroy(parser); }
  };

  explicit OpusDREDDecoderState(ArdvexOpusDREDDecoder* parser) noexcept : parser_(parser) {}

  std::unique_ptr<ArdvexOpusDREDDecoder, Release> parser_;
};

}  // namespace ardvex::engine
