/*
 * Wraps a libopus encoder: create makes it, the setters configure it, and encode turns interleaved
 * floats into one packet. The setters share setInt, which sends a request number with its value
 * and turns any answer but OPUS_OK into ctlFailed. Settings live in the library's state, not in
 * this object, so bitrate asks the library each time.
 */
#include "ArdvexCore/engine/OpusEncoder.h"

#include <algorithm>
#include <limits>

#include "ArdvexCore/native/OpusControlShims.h"

namespace ardvex::engine {
namespace {

// Request numbers of the libopus control interface. They are passed on unchecked, so each must
// match the library's own; a getter is its setter's number plus one, as with 4002 and 4003.
constexpr int32_t kSetBitrate = 4002;
constexpr int32_t kGetBitrate = 4003;
constexpr int32_t kSetMaxBandwidth = 4004;
constexpr int32_t kSetVBR = 4006;
constexpr int32_t kSetComplexity = 4010;
constexpr int32_t kSetInbandFEC = 4012;
constexpr int32_t kSetPacketLossPercent = 4014;
constexpr int32_t kSetDTX = 4016;
constexpr int32_t kSetVBRConstraint = 4020;
constexpr int32_t kSetSignal = 4024;
constexpr int32_t kResetState = 4028;
constexpr int32_t kSetDREDDuration = 4050;

constexpr int32_t kSignalVoice = 3001;
constexpr int32_t kSignalMusic = 3002;
constexpr int32_t kBandwidthFullband = 1105;

}  // namespace

OpusResult<OpusEncoder> OpusEncoder::create(int32_t sampleRate, int32_t channels, OpusApplication application) {
  int error = OPUS_OK;
  ::OpusEncoder* encoder = opus_encoder_create(sampleRate, channels, static_cast<int>(application), &error);
  // Until the constructor takes the pointer nothing owns it, so an encoder returned along with an
  // error is destroyed here.
  if (encoder == nullptr || error != OPUS_OK) {
    if (encoder != nullptr) opus_encoder_destroy(encoder);
    return OpusError::createFailed(error);
  }
  return OpusEncoder(encoder, sampleRate, channels);
}

OpusStatus OpusEncoder::setInt(int32_t request, int32_t value) {
  const int32_t result = opusEncoderCtlInt(handle(), request, value);
  if (result != OPUS_OK) return OpusError::ctlFailed(result);
  return {};
}

OpusStatus OpusEncoder::setComplexity(int32_t complexity) { return setInt(kSetComplexity, complexity); }
OpusStatus OpusEncoder::setSignal(bool voice) { return setInt(kSetSignal, voice ? kSignalVoice : kSignalMusic); }
OpusStatus OpusEncoder::setBitrate(int32_t bitsPerSecond) { return setInt(kSetBitrate, bitsPerSecond); }
OpusStatus OpusEncoder::setVBR(bool enabled) { return setInt(kSetVBR, enabled ? 1 : 0); }
OpusStatus OpusEncoder::setVBRConstraint(bool constrained) { return setInt(kSetVBRConstraint, constrained ? 1 : 0); }
OpusStatus OpusEncoder::setInbandFEC(bool enabled) { return setInt(kSetInbandFEC, enabled ? 1 : 0); }
OpusStatus OpusEncoder::setPacketLossPercent(int32_t percent) { return setInt(kSetPacketLossPercent, percent); }
OpusStatus OpusEncoder::setDTX(bool enabled) { return setInt(kSetDTX, enabled ? 1 : 0); }
OpusStatus OpusEncoder::setDREDDuration(int32_t duration) { return setInt(kSetDREDDuration, duration); }
OpusStatus OpusEncoder::setMaxBandwidthFullband() { return setInt(kSetMaxBandwidth, kBandwidthFullband); }

OpusStatus OpusEncoder::reset() {
  const int32_t result = opusEncoderCtlNoArg(handle(), kResetState);
  if (result != OPUS_OK) return OpusError::ctlFailed(result);
  return {};
}

// The library writes through the pointer, and the value is given out only after OPUS_OK, so the
// initial 0 is not mistaken for a rate on failure.
OpusResult<int32_t> OpusEncoder::bitrate() const {
  int32_t value = 0;
  const int32_t result = opusEncoderCtlPointer(handle(), kGetBitrate, &value);
  if (result != OPUS_OK) return OpusError::ctlFailed(result);
  return value;
}

OpusResult<int32_t> OpusEncoder::encode(std::span<const float> pcm, int32_t frameSize, std::span<uint8_t> output) {
  // The library gets no length for its input and would read past a short buffer. For 480 frames of
  // two channels, pcm must hold at least 960 floats; extra ones are ignored.
  if (frameSize < 0 || pcm.size() < static_cast<size_t>(frameSize) * static_cast<size_t>(channels_)) {
    return OpusError::encodeFailed(OPUS_BAD_ARG);
  }
  // A size beyond opus_int32 is lowered to its maximum rather than refused, as the packet may be
  // shorter than the buffer anyway. A small buffer also limits the size of the packet.
  const auto capacity =
      static_cast<opus_int32>(std::min<size_t>(output.size(), std::numeric_limits<opus_int32>::max()));
  const opus_int32 result = opus_encode_float(handle(), pcm.data(), frameSize, output.data(), capacity);
  if (result < 0) return OpusError::encodeFailed(result);
  return result;
}

}  // namespace ardvex::engine
