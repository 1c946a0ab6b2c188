#pragma once

// One mono sample-rate converter behind a plain C interface, with a queue of
// converted frames in front of it so that every call yields exactly the
// number of frames the caller asks for, or none.
//
// The converter (zita-resampler, a windowed-sinc polyphase filter) releases
// each output frame once the half filter after its centre has come in; the
// queue evens out the frame a call gains or loses to that. A converter is
// kept aligned: its output frame k is centred on input frame k times the
// ratio, so a block converted from a clear converter comes out in place. A
// converter used for a stream is primed first (resamplerPrime): priming
// leaves enough silence queued that a caller feeding input at the nominal
// rate is never answered with 0. Creation (which designs or shares the
// filter table under the library's own lock) and destruction allocate and
// belong on a control thread; processing, priming and clearing allocate
// nothing. One thread at a time per handle; no locks inside.

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct ResamplerBridgeState ResamplerBridgeState;

// A converter from sourceRate to targetRate (Hz) for calls of at most
// maxInputFrames input frames. NULL when a rate is not above 0 (or not
// finite), maxInputFrames is below 1, or memory or the converter cannot be
// had; nothing is leaked then.
ResamplerBridgeState* resamplerCreate(int32_t maxInputFrames, double sourceRate, double targetRate);

// Converts inputCount frames (0 is allowed and still drains the converter)
// and then hands out exactly outputCount frames from the queue when that
// many are there. Returns outputCount, 0 when fewer are queued (they stay
// queued), or -1 on error: a NULL handle, input or output, outputCount below
// 1, inputCount below 0 or above maxInputFrames, a converter failure, or a
// queue that cannot take what the input produced. On a queue overflow the
// queued frames are left as they were and the produced ones are dropped.
int32_t resamplerProcess(ResamplerBridgeState* state, const float* input, int32_t inputCount,
                         float* output, int32_t outputCount);

// Forgets the converter's history and the queue, as if newly created
// (unprimed, aligned). NULL is ignored.
void resamplerClear(ResamplerBridgeState* state);

// Starts a fresh stream, leaving silence queued so that the stream's
// latency is the converter's hold-back (half its filter) plus two frames of
// rounding. Returns that latency in target frames, or -1 on error.
int32_t resamplerPrime(ResamplerBridgeState* state);

// Target frames between a sample entering a primed converter and leaving it
// (the figure resamplerPrime returned); 0 when not primed or NULL.
int32_t resamplerLatencyFrames(const ResamplerBridgeState* state);

// Frames waiting in the queue; 0 for NULL.
int32_t resamplerPendingCount(const ResamplerBridgeState* state);

// Releases the converter, both buffers and the structure. NULL is ignored.
void resamplerDestroy(ResamplerBridgeState* state);

// Releases the two buffers only and leaves their pointers NULL; the
// structure itself stays. Used while construction unwinds.
void resamplerFreeBuffers(ResamplerBridgeState* state);

#ifdef __cplusplus
}  // extern "C"
#endif
