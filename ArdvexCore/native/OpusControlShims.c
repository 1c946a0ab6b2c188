#include "ArdvexCore/native/OpusControlShims.h"

/* opus_int32 is int32_t on every platform libopus builds for; the
 * variadic reader takes exactly the type passed here. */

int32_t opusEncoderCtlInt(OpusEncoder* encoder, int32_t request, int32_t value) {
  return opus_encoder_ctl(encoder, request, (opus_int32)value);
}

int32_t opusEncoderCtlPointer(OpusEncoder* encoder, int32_t request, int32_t* value) {
  return opus_encoder_ctl(encoder, request, (opus_int32*)value);
}

int32_t opusEncoderCtlNoArg(OpusEncoder* encoder, int32_t request) { return opus_encoder_ctl(encoder, request); }

int32_t opusDecoderCtlNoArg(OpusDecoder* decoder, int32_t request) { return opus_decoder_ctl(decoder, request); }
