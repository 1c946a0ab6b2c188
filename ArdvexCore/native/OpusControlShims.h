#ifndef ARDVEX_NATIVE_OPUS_CONTROL_SHIMS_H
#define ARDVEX_NATIVE_OPUS_CONTROL_SHIMS_H

/* The libopus control entry points take a variable argument list, which
 * C++ wrappers cannot forward safely; these fixed-signature shims pass one
 * request with exactly one integer, one int32 pointer or no argument.
 * Results are the library's own (0 is OPUS_OK; an unknown request answers
 * OPUS_UNIMPLEMENTED, a bad value OPUS_BAD_ARG). Callable on any thread, as
 * long as one state is used by one thread at a time. */

#include <opus.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

int32_t opusEncoderCtlInt(OpusEncoder* encoder, int32_t request, int32_t value);
int32_t opusEncoderCtlPointer(OpusEncoder* encoder, int32_t request, int32_t* value);
int32_t opusEncoderCtlNoArg(OpusEncoder* encoder, int32_t request);
int32_t opusDecoderCtlNoArg(OpusDecoder* decoder, int32_t request);

#ifdef __cplusplus
}
#endif

#endif
