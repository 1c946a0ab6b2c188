#ifndef ARDVEX_NATIVE_OPUS_DEEP_REDUNDANCY_H
#define ARDVEX_NATIVE_OPUS_DEEP_REDUNDANCY_H

/* Entry points for Opus deep redundancy (DRED): a parser that reads the
 * redundancy a sender appended to a frame into a state, from which a
 * decoder restores audio of lost frames.
 *
 * The libopus this build links (1.3) has no such API, so these are our own
 * and behave as a library built without the redundancy models: creating a
 * parser gives a small stub, and everything else (creating a state,
 * parsing, decoding) answers OPUS_UNIMPLEMENTED (-5). Callers therefore see
 * deep redundancy as unavailable and carry on without it. The names are
 * ours, not the library's, so that a later libopus with the real API links
 * beside them without a clash. */

#include <opus.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct ArdvexOpusDREDDecoder ArdvexOpusDREDDecoder;
typedef struct ArdvexOpusDRED ArdvexOpusDRED;

/* A parser, or NULL; *error (when given) receives OPUS_OK or
 * OPUS_ALLOC_FAIL. Release it with opusDREDDecoderDestroy. */
ArdvexOpusDREDDecoder* opusDREDDecoderCreate(int32_t* error);
/* Accepts NULL. */
void opusDREDDecoderDestroy(ArdvexOpusDREDDecoder* decoder);

/* Always NULL here, with *error (when given) OPUS_UNIMPLEMENTED. */
ArdvexOpusDRED* opusDREDAlloc(int32_t* error);
/* Accepts NULL. */
void opusDREDFree(ArdvexOpusDRED* dred);

/* Samples of redundancy available in the frame `data`, or a negative error:
 * here always OPUS_UNIMPLEMENTED. */
int32_t opusDREDParse(ArdvexOpusDREDDecoder* decoder, ArdvexOpusDRED* dred, const uint8_t* data, int32_t length,
                      int32_t maxDREDSamples, int32_t sampleRate);

/* Samples per channel restored into `pcm`, or a negative error: here always
 * OPUS_UNIMPLEMENTED, with `pcm` untouched. */
int32_t opusDecoderDREDDecodeFloat(OpusDecoder* decoder, const ArdvexOpusDRED* dred, int32_t offset, float* pcm,
                                   int32_t frameSize);

#ifdef __cplusplus
}
#endif

#endif
