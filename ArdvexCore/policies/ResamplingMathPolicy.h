#pragma once

#include <cstdint>
#include <span>

// Frame-count arithmetic of sample-rate conversion: block sizes between
// rates, resampler output room, a carry that keeps rounding errors from
// accumulating, and where a write at an absolute timeline position lands in
// a playout ring. Integer-only and allocation-free; any thread may call it.
// sr = source rate, tr = target rate, both in Hz.
namespace ardvex::ResamplingMathPolicy {

// Extra output room added to every resampler output buffer, in frames.
inline constexpr int64_t resamplerHeadroomFrames = 16;

// The part of frames x tr that has not yet produced an output frame. Keep one
// per conversion path; it means something only for a fixed pair of rates.
struct FractionalResampleAccumulator {
  int64_t carry = 0;
};

// Where a positioned write lands in a playout ring.
struct PositionedWritePlan {
  int64_t silenceFill = 0;   // silence to write before the data, closing a gap after the frontier
  int64_t writeStart = 0;    // timeline position of the first real frame
  int64_t realCount = 0;     // real frames to write
  int64_t droppedFront = 0;  // frames discarded: late ones at the front, or all when refused or empty
  int64_t newFrontier = 0;   // the write frontier after the write
  bool rejected = false;     // the write would overrun the reader: nothing may be written

  friend bool operator==(const PositionedWritePlan&, const PositionedWritePlan&) = default;
};

// (frames x tr + sr / 2) / sr, at least 1; frames unchanged when the rates
// match; max(frames, 0) when frames, sr or tr is below 1.
int64_t convertedFrameCount(int64_t frames, int64_t sr, int64_t tr);

// The same, but a block may convert to 0 frames.
int64_t convertedFrameCountAllowingZero(int64_t frames, int64_t sr, int64_t tr);

// Exact conversion over a run of blocks: the remainder of frames x tr / sr is
// carried into the next block. A block converting to 0 still yields one frame
// without paying it back from the carry.
int64_t convertedFrameCountCarrying(int64_t frames, int64_t sr, int64_t tr,
                                    FractionalResampleAccumulator& accumulator);

// Output frames to allocate for one resampler call: the converted count of
// max(frames, 1) plus resamplerHeadroomFrames.
int64_t resamplerOutputCapacity(int64_t frames, int64_t sr, int64_t tr);

// The conversion of the largest count; 0 when there is none or it is below 1.
int64_t largestConvertedFrameCount(std::span<const int64_t> frameCounts, int64_t sr, int64_t tr);

// (frames x channels x tr + max(bias, 0)) / sr with no minimum; the plain
// product when any input is below 1 (negatives as 0) or the rates match.
int64_t convertedSampleCount(int64_t frames, int64_t channels, int64_t sr, int64_t tr, int64_t roundingBias);

// The largest |round(tr x f / sr) - convertedFrameCountAllowingZero(f)| over
// the counts, the first computed in doubles with halves away from zero.
int64_t maxRoundingError(std::span<const int64_t> frameCounts, int64_t sr, int64_t tr);

// The plan for writing `count` frames at timeline position `start` into a
// ring of `capacity` frames whose write frontier is `frontier` and whose
// reader stands at `readPosition`. A write at or after the frontier closes
// any gap with silence; a write before it drops the frames that come earlier
// than readPosition + lateGuard (and silences the frontier positions it thus
// skips, rather than leave a lap-old sample there). Any write that would end more than
// capacity - 1 frames beyond the reader is refused whole, since it would
// overwrite frames not yet read.
PositionedWritePlan planPositionedWrite(int64_t start, int64_t count, int64_t frontier, int64_t readPosition,
                                        int64_t capacity, int64_t lateGuard);

}  // namespace ardvex::ResamplingMathPolicy
