/*
 * Wraps a libopus decoder so that received packets, lost frames and parsed redundancy all end as
 * soft-clipped float samples. Both decode paths first check the room in the output buffer, then
 * call the library, then pass its result through finishDecode. That step shares the clipper's
 * memory across frames, so the frames of one stream must be decoded in order on the same object.
 */
#include "ArdvexCore/engine/OpusDecoder.h"

#include <algorithm>
#include <limits>

#include "ArdvexCore/engine/OpusDREDState.h"
#include "ArdvexCore/native/OpusControlShims.h"
#include "ArdvexCore/native/OpusDeepRedundancy.h"

namespace ardvex::engine {

OpusResult<OpusDecoder> OpusDecoder::create(int32_t sampleRate, int32_t channels) {
  int error = OPUS_OK;
  ::OpusDecoder* decoder = opus_decoder_create(sampleRate, channels, &error);
  if (decoder == nullptr || error != OPUS_OK) {
    if (decoder != nullptr) opus_decoder_destroy(decoder);
    return OpusError::createFailed(error);
  }
  return OpusDecoder(decoder, sampleRate, channels);
}

// The sign test comes first, since a negative frameSize would become a huge size_t. Two channels
// of 960 frames need 1920 floats.
bool OpusDecoder::holdsFrame(std::span<const float> pcm, int32_t frameSize) const noexcept {
  return frameSize >= 0 && pcm.size() >= static_cast<size_t>(frameSize) * channelCount();
}

OpusResult<int32_t> OpusDecoder::finishDecode(int32_t result, std::span<float> pcm) {
  if (result < 0) return OpusError::decodeFailed(result);
  // The result counts samples per channel, as the clipper expects, not floats in total.
  if (result > 0) opus_pcm_soft_clip(pcm.data(), result, channels_, softClipMemory_.data());
  return result;
}

OpusResult<int32_t> OpusDecoder::decode(std::span<const uint8_t> packet, std::span<float> pcm, int32_t frameSize,
                                        bool decodeFEC) {
  if (!holdsFrame(pcm, frameSize) || packet.size() > static_cast<size_t>(std::numeric_limits<opus_int32>::max())) {
    return OpusError::decodeFailed(OPUS_BAD_ARG);
  }
  // An empty packet asks for concealment, which the library recognises by a
  // null pointer.
  const unsigned char* data = packet.empty() ? nullptr : packet.data();
  const int32_t result = opus_decode_float(handle(), data, static_cast<opus_int32>(packet.size()), pcm.data(),
                                           frameSize, decodeFEC ? 1 : 0);
  return finishDecode(result, pcm);
}

OpusResult<int32_t> OpusDecoder::decodeDRED(const OpusDREDState& state, int32_t offset, std::span<float> pcm,
                                            int32_t frameSize) {
  if (!holdsFrame(pcm, frameSize)) return OpusError::decodeFailed(OPUS_BAD_ARG);
  const int32_t result = opusDecoderDREDDecodeFloat(handle(), state.handle(), offset, pcm.data(), frameSize);
  return finishDecode(result, pcm);
}

OpusStatus OpusDecoder::reset() {
  const int32_t result = opusDecoderCtlNoArg(handle(), OPUS_RESET_STATE);
  if (result != OPUS_OK) return OpusError::ctlFailed(result);
  // The clipper's memory belongs to the audio before the reset and would bend the next stream's
  // first samples. When the reset fails it is left alone.
  std::fill(softClipMemory_.begin(), softClipMemory_.end(), 0.0f);
  return {};
}

}  // namespace ardvex::engine
