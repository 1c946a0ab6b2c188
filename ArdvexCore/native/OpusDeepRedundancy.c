#include "ArdvexCore/native/OpusDeepRedundancy.h"

#include <stdlib.h>

/* A parser without models holds nothing it could parse with; the flag only
 * gives the stub a size and says why it can do nothing. */
struct ArdvexOpusDREDDecoder {
  int modelsLoaded;
};

/* Never created: a state needs the models. */
struct ArdvexOpusDRED {
  int unused;
};

static void setError(int32_t* error, int32_t value) {
  if (error != NULL) *error = value;
}

ArdvexOpusDREDDecoder* opusDREDDecoderCreate(int32_t* error) {
  ArdvexOpusDREDDecoder* decoder = (ArdvexOpusDREDDecoder*)calloc(1, sizeof *decoder);
  setError(error, decoder != NULL ? OPUS_OK : OPUS_ALLOC_FAIL);
  return decoder;
}

void opusDREDDecoderDestroy(ArdvexOpusDREDDecoder* decoder) { free(decoder); }

ArdvexOpusDRED* opusDREDAlloc(int32_t* error) {
  setError(error, OPUS_UNIMPLEMENTED);
  return NULL;
}

void opusDREDFree(ArdvexOpusDRED* dred) { free(dred); }

int32_t opusDREDParse(ArdvexOpusDREDDecoder* decoder, ArdvexOpusDRED* dred, const uint8_t* data, int32_t length,
                      int32_t maxDREDSamples, int32_t sampleRate) {
  (void)decoder;
  (void)dred;
  (void)data;
  (void)length;
  (void)maxDREDSamples;
  (void)sampleRate;
  return OPUS_UNIMPLEMENTED;
}

int32_t opusDecoderDREDDecodeFloat(OpusDecoder* decoder, const ArdvexOpusDRED* dred, int32_t offset, float* pcm,
                                   int32_t frameSize) {
  (void)decoder;
  (void)dred;
  (void)offset;
  (void)pcm;
  (void)frameSize;
  return OPUS_UNIMPLEMENTED;
}
