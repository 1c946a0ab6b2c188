/*
 * Makes the deep-redundancy state and its parser through the C shims and wraps each in an owning
 * object, turning failure codes into OpusError. A packet goes through parse, which fills a
 * caller's state that OpusDecoder can then decode from.
 */
#include "ArdvexCore/engine/OpusDREDState.h"

#include <opus.h>

#include <limits>

namespace ardvex::engine {

OpusResult<OpusDREDState> OpusDREDState::create() {
  int32_t error = OPUS_OK;
  ArdvexOpusDRED* state = opusDREDAlloc(&error);
  if (state == nullptr || error != OPUS_OK) {
    // No OpusDREDState owns the pointer yet, so a state that came with an error must be released
    // by hand.
    opusDREDFree(state);
    return OpusError::createFailed(error);
  }
  return OpusDREDState(state);
}

OpusResult<OpusDREDDecoderState> OpusDREDDecoderState::create() {
  int32_t error = OPUS_OK;
  ArdvexOpusDREDDecoder* parser = opusDREDDecoderCreate(&error);
  if (parser == nullptr || error != OPUS_OK) {
    opusDREDDecoderDestroy(parser);
    return OpusError::createFailed(error);
  }
  return OpusDREDDecoderState(parser);
}

OpusResult<int32_t> OpusDREDDecoderState::parse(OpusDREDState& state, std::span<const uint8_t> packet,
                                                int32_t maxDREDSamples, int32_t sampleRate) {
  // The shim takes an int32_t length, which a larger size would not survive.
  if (packet.size() > static_cast<size_t>(std::numeric_limits<int32_t>::max())) {
    return OpusError::decodeFailed(OPUS_BAD_ARG);
  }
  const int32_t result = opusDREDParse(handle(), state.handle(), packet.data(), static_cast<int32_t>(packet.size()),
                                       maxDREDSamples, sampleRate);
  if (result < 0) return OpusError::decodeFailed(result);
  return result;
}

}  // namespace ardvex::engine
