#include "ArdvexCore/policies/ResamplingMathPolicy.h"

#include <algorithm>
#include <cstdlib>
#include <limits>

#include "ArdvexCore/policies/Rounding.h"

namespace ardvex::ResamplingMathPolicy {
namespace {

bool ratesValid(int64_t frames, int64_t sr, int64_t tr) { return frames >= 1 && sr >= 1 && tr >= 1; }

// (frames x tr + sr / 2) / sr: round half up in integers.
int64_t roundedConversion(int64_t frames, int64_t sr, int64_t tr) { return (frames * tr + sr / 2) / sr; }

}  // namespace

int64_t convertedFrameCount(int64_t frames, int64_t sr, int64_t tr) {
  if (!ratesValid(frames, sr, tr)) return std::max<int64_t>(frames, 0);
  if (sr == tr) return frames;
  return std::max<int64_t>(roundedConversion(frames, sr, tr), 1);
}

int64_t convertedFrameCountAllowingZero(int64_t frames, int64_t sr, int64_t tr) {
  if (!ratesValid(frames, sr, tr)) return std::max<int64_t>(frames, 0);
  if (sr == tr) return frames;
  return std::max<int64_t>(roundedConversion(frames, sr, tr), 0);
}

int64_t convertedFrameCountCarrying(int64_t frames, int64_t sr, int64_t tr,
                                    FractionalResampleAccumulator& accumulator) {
  if (!ratesValid(frames, sr, tr)) return std::max<int64_t>(frames, 0);
  if (sr == tr) return frames;
  const int64_t total = frames * tr + accumulator.carry;
  const int64_t produced = total / sr;
  accumulator.carry = total - produced * sr;
  return std::max<int64_t>(produced, 1);
}

int64_t resamplerOutputCapacity(int64_t frames, int64_t sr, int64_t tr) {
  int64_t base = std::max<int64_t>(frames, 1);
  if (sr >= 1 && tr >= 1 && sr != tr) base = std::max<int64_t>(roundedConversion(base, sr, tr), 1);
  return base + resamplerHeadroomFrames;
}

int64_t largestConvertedFrameCount(std::span<const int64_t> frameCounts, int64_t sr, int64_t tr) {
  const int64_t largest = frameCounts.empty() ? 0 : *std::max_element(frameCounts.begin(), frameCounts.end());
  if (largest < 1) return 0;
  if (sr < 1 || tr < 1 || sr == tr) return largest;
  return std::max<int64_t>(roundedConversion(largest, sr, tr), 1);
}

int64_t convertedSampleCount(int64_t frames, int64_t channels, int64_t sr, int64_t tr, int64_t roundingBias) {
  if (frames < 1 || channels < 1 || sr < 1 || tr < 1) {
    return std::max<int64_t>(frames, 0) * std::max<int64_t>(channels, 0);
  }
  const int64_t samples = frames * channels;
  if (sr == tr) return samples;
  return (samples * tr + std::max<int64_t>(roundingBias, 0)) / sr;
}

int64_t maxRoundingError(std::span<const int64_t> frameCounts, int64_t sr, int64_t tr) {
  if (sr < 1 || tr < 1 || sr == tr) return 0;
  int64_t worst = 0;
  for (const int64_t frames : frameCounts) {
    const int64_t exact =
        roundHalfAwayFromZero(static_cast<double>(tr) * static_cast<double>(frames) / static_cast<double>(sr));
    const int64_t integer = frames >= 1 ? std::max<int64_t>(roundedConversion(frames, sr, tr), 0) : 0;
    worst = std::max(worst, std::abs(exact - integer));
  }
  return worst;
}

PositionedWritePlan planPositionedWrite(int64_t start, int64_t count, int64_t frontier, int64_t readPosition,
                                        int64_t capacity, int64_t lateGuard) {
  // Nothing written; every frame offered counts as dropped.
  const auto nothing = [&](int64_t writeStart, bool rejected) {
    return PositionedWritePlan{0, writeStart, 0, std::max<int64_t>(count, 0), frontier, rejected};
  };
  if (count < 1 || start < 0) return nothing(frontier, false);
  // A position this far out can never fit in front of the reader.
  if (start > std::numeric_limits<int64_t>::max() - count) return nothing(frontier, true);

  const int64_t end = start + count;
  // The ring holds capacity - 1 unread frames at most. Overlapping writes are
  // held to it too: they can reach past the frontier just as far as an
  // append, and letting them through would overwrite audio the reader has
  // not yet played with audio from a later position.
  const bool overrunsReader = end - readPosition > capacity - 1;

  if (start >= frontier) {
    if (overrunsReader) return nothing(frontier, true);
    return PositionedWritePlan{start - frontier, start, count, 0, end, false};
  }
  const int64_t firstInTime = std::max(readPosition + lateGuard, start);
  if (end <= firstInTime) return nothing(firstInTime, false);
  if (overrunsReader) return nothing(frontier, true);
  // With the reader within the late guard of the frontier, the first frame in
  // time lies beyond the frontier: the positions in between are dropped as
  // late yet end up under the new frontier. Unfilled they would replay what
  // a lap ago left in their slots, so they are a gap to fill with silence.
  const int64_t silenceFill = std::max<int64_t>(firstInTime - frontier, 0);
  return PositionedWritePlan{silenceFill, firstInTime, end - firstInTime, firstInTime - start, std::max(frontier, end),
                             false};
}

}  // namespace ardvex::ResamplingMathPolicy
