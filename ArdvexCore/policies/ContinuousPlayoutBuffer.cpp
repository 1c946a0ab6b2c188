#include "ArdvexCore/policies/ContinuousPlayoutBuffer.h"

#include "ArdvexCore/policies/ResamplingMathPolicy.h"

#include <algorithm>
#include <cassert>
#include <cmath>
#include <limits>
#include <vector>

namespace ardvex {

namespace {

static_assert(std::atomic_ref<float>::required_alignment == alignof(float),
              "the sample storage is a plain float array");

// Sample slots are shared with a reader that may load them while they are
// stored (see the class comment). Relaxed atomic accesses compile to plain
// moves on x86-64 and keep those moments defined.
inline float loadSample(const float* slot) noexcept {
  return std::atomic_ref<float>(*const_cast<float*>(slot)).load(std::memory_order_relaxed);
}

inline void storeSample(float* slot, float value) noexcept {
  std::atomic_ref<float>(*slot).store(value, std::memory_order_relaxed);
}

// Stores `count` slots from dst on: the first `available` from source, the
// rest silence. Unrolled by hand: the atomic stores are not vectorised, and
// the loop overhead would otherwise cost as much as the stores.
inline void storeRun(float* dst, const float* source, int64_t available, int64_t count) noexcept {
  int64_t i = 0;
  for (; i + 4 <= available; i += 4) {
    storeSample(dst + i, source[i]);
    storeSample(dst + i + 1, source[i + 1]);
    storeSample(dst + i + 2, source[i + 2]);
    storeSample(dst + i + 3, source[i + 3]);
  }
  for (; i < available; ++i) storeSample(dst + i, source[i]);
  for (; i + 4 <= count; i += 4) {
    storeSample(dst + i, 0.0f);
    storeSample(dst + i + 1, 0.0f);
    storeSample(dst + i + 2, 0.0f);
    storeSample(dst + i + 3, 0.0f);
  }
  for (; i < count; ++i) storeSample(dst + i, 0.0f);
}

// Loads `count` consecutive slots into plain memory.
inline void loadRun(float* __restrict dst, const float* source, int64_t count) noexcept {
  int64_t i = 0;
  for (; i + 4 <= count; i += 4) {
    dst[i] = loadSample(source + i);
    dst[i + 1] = loadSample(source + i + 1);
    dst[i + 2] = loadSample(source + i + 2);
    dst[i + 3] = loadSample(source + i + 3);
  }
  for (; i < count; ++i) dst[i] = loadSample(source + i);
}

// Catmull-Rom through p1 (t = 0) and p2 (t = 1) with neighbours p0 and p3.
inline float catmullRom(float p0, float p1, float p2, float p3, float t) noexcept {
  return p1 + t * (0.5f * (p2 - p0) +
                   t * ((p0 - 2.5f * p1 + 2.0f * p2 - 0.5f * p3) + t * (1.5f * (p1 - p2) + 0.5f * (p3 - p0))));
}

// out[i] = catmullRom(window[i ... i + 3], t[i]) for i in 0 ..< frames: the
// interpolation of consecutive positions as one loop over contiguous arrays,
// which the compiler vectorises. Per lane the arithmetic is the same IEEE
// single precision in the same order (no contraction into fused
// multiply-adds without the fma target), so the result is bit for bit that
// of the scalar form. The AVX2 build does eight lanes at once; which one runs
// is decided once per process. Always inlined, so that each caller's target
// decides the vector width.
[[gnu::always_inline]] inline void interpolateConsecutive(const float* __restrict window,
                                                          const float* __restrict t, float* __restrict out,
                                                          int64_t frames) noexcept {
  for (int64_t i = 0; i < frames; ++i) {
    out[i] = catmullRom(window[i], window[i + 1], window[i + 2], window[i + 3], t[i]);
  }
}

void interpolateConsecutiveBaseline(const float* window, const float* t, float* out, int64_t frames) noexcept {
  interpolateConsecutive(window, t, out, frames);
}

#if defined(__x86_64__)
__attribute__((target("avx2"))) void interpolateConsecutiveAVX2(const float* window, const float* t, float* out,
                                                               int64_t frames) noexcept {
  interpolateConsecutive(window, t, out, frames);
}
#endif

using InterpolateFunction = void (*)(const float*, const float*, float*, int64_t) noexcept;

InterpolateFunction chooseInterpolate() noexcept {
#if defined(__x86_64__)
  __builtin_cpu_init();
  if (__builtin_cpu_supports("avx2")) return interpolateConsecutiveAVX2;
#endif
  return interpolateConsecutiveBaseline;
}

// Chosen during static initialisation, so the realtime reader never meets a
// first-use guard.
const InterpolateFunction interpolateConsecutiveRun = chooseInterpolate();

// The frontier a read at `point` needs: the sample itself, or for a
// fractional position the two frames after it as well.
inline int64_t frontierNeeded(int64_t whole, float t) noexcept { return t != 0.0f ? whole + 3 : whole + 1; }

}  // namespace

ContinuousPlayoutBuffer::ContinuousPlayoutBuffer(int64_t channelCount, int64_t capacityFrames)
    : channelCount_(std::max<int64_t>(channelCount, 1)),
      capacityFrames_(std::max<int64_t>(capacityFrames, 64)),
      pages_(channelCount_, capacityFrames_) {}

ContinuousPlayoutBuffer::ReadPoint ContinuousPlayoutBuffer::readPoint(double position) noexcept {
  // Read positions are non-negative, where truncation is the floor; the
  // conversion is one instruction, std::floor a library call on baseline
  // x86-64 (no SSE4.1).
  const double whole = position >= 0.0 ? static_cast<double>(static_cast<int64_t>(position)) : std::floor(position);
  return {static_cast<int64_t>(whole), static_cast<float>(position - whole)};
}

void ContinuousPlayoutBuffer::loadPositions(float* dst, int64_t channel, int64_t position, int64_t count) const noexcept {
  while (count > 0) {
    const int64_t run = native::SamplePageTable::runFrames(position, count);
    loadRun(dst, pages_.readable(channel, position), run);
    dst += run;
    position += run;
    count -= run;
  }
}

float ContinuousPlayoutBuffer::sampleAt(int64_t channel, int64_t position) const noexcept {
  return loadSample(pages_.readable(channel, position));
}

void ContinuousPlayoutBuffer::storePositions(int64_t channel, int64_t position, const float* source,
                                             int64_t available, int64_t count) noexcept {
  for (int64_t done = 0; done < count;) {
    const int64_t run = native::SamplePageTable::runFrames(position + done, count - done);
    const int64_t fromSource = std::clamp<int64_t>(available - done, 0, run);
    storeRun(pages_.writable(channel, position + done), fromSource > 0 ? source + done : nullptr, fromSource, run);
    done += run;
  }
}

int64_t ContinuousPlayoutBuffer::readerPositionForWriter() const noexcept {
  // The mark is loaded first: once it names the current generation, the
  // acquire makes the reader's rewind to 0 visible, so the position loaded
  // after it is that 0 or a later one of the same generation.
  const uint64_t published = readerPublishedGeneration_.load(std::memory_order_acquire);
  const int64_t position = readFrameWhole_.load(std::memory_order_acquire);
  return published == resetGeneration_.load(std::memory_order_acquire) ? position : 0;
}

void ContinuousPlayoutBuffer::zeroPositions(int64_t first, int64_t end) noexcept {
  // More than a lap of positions covers every slot once: only the last lap
  // is stored.
  first = std::max(first, end - capacityFrames_);
  if (end <= first) return;
  for (int64_t c = 0; c < channelCount_; ++c) storePositions(c, first, nullptr, 0, end - first);
}

PlayoutWriteResult ContinuousPlayoutBuffer::writePositioned(int64_t startFrame, int64_t frameCount,
                                                            int64_t sourceChannelCount,
                                                            const native::RTFloatAudioBlock& block) noexcept {
  const int64_t w = writeFrame_.load(std::memory_order_relaxed);
  const int64_t r = readerPositionForWriter();
  const auto plan =
      ResamplingMathPolicy::planPositionedWrite(startFrame, frameCount, w, r, capacityFrames_, kLateMarginFrames);
  if (plan.rejected) return {0, 0, plan.droppedFront};
  if (plan.realCount < 1) {
    if (plan.droppedFront >= 1) diagLateDroppedFrames_.fetch_add(plan.droppedFront, std::memory_order_relaxed);
    return {0, 0, plan.droppedFront};
  }
  const int64_t first = plan.writeStart;
  const int64_t count = plan.realCount;
  const int64_t droppedFront = plan.droppedFront;
  // The room check measures from the reader's published position, which may
  // lie beyond the frontier (a reader that stepped past it by advancing more
  // than one frame at a time), so a write can span more than one lap.
  // Its earlier positions would be overwritten by its own later ones: only
  // the last lap is stored, and the first frames skipped in the block.
  const int64_t lapSkip = std::max<int64_t>(count - capacityFrames_, 0);
  const int64_t sourceOffset = droppedFront + lapSkip;
  const int64_t stored = count - lapSkip;
  const int64_t end = first + count;
  // Positions more than a ring behind the data would be overwritten by this
  // very write, so only the last `capacity` of the silence needs zeroing.
  const int64_t silenceFirst =
      plan.silenceFill >= 1 ? std::max(first - plan.silenceFill, first - capacityFrames_) : first + lapSkip;
  // The pages the reader has passed go back (it may still interpolate from
  // the frame before its position), then this write's pages are taken.
  if (releasePagesBeforeWrite_) {
    pages_.releaseAll();
    releasePagesBeforeWrite_ = false;
  }
  pages_.prepare(r - 1, silenceFirst, end);
  if (plan.silenceFill >= 1) {
    zeroPositions(silenceFirst, first);
    diagSilenceFilledFrames_.fetch_add(plan.silenceFill, std::memory_order_relaxed);
  }

  const int64_t sourceChannels = std::min(sourceChannelCount, block.channelCount());
  // Frames the block actually holds from sourceOffset on; the rest is silence.
  const int64_t sourceFrames = std::clamp<int64_t>(block.capacityFrames() - sourceOffset, 0, stored);
  for (int64_t c = 0; c < channelCount_; ++c) {
    const bool hasSource = c < sourceChannels && sourceFrames > 0 && block.isChannelValid(c);
    const float* source = hasSource ? block.channelSamples(c) + sourceOffset : nullptr;
    storePositions(c, first + lapSkip, source, hasSource ? sourceFrames : 0, stored);
  }

  diagRealWrittenFrames_.fetch_add(count, std::memory_order_relaxed);
  writeFrame_.store(plan.newFrontier, std::memory_order_release);
  if (droppedFront >= 1) diagLateDroppedFrames_.fetch_add(droppedFront, std::memory_order_relaxed);
  return {count, plan.silenceFill, droppedFront};
}

void ContinuousPlayoutBuffer::reset() noexcept {
  writeFrame_.store(0, std::memory_order_release);
  // The samples stay where they are until the next write gives every page
  // back: a reader that has not seen the new generation yet reads what it
  // read before.
  releasePagesBeforeWrite_ = true;
  resetGeneration_.fetch_add(1, std::memory_order_release);
  diagSilenceFilledFrames_.store(0, std::memory_order_relaxed);
  diagLateDroppedFrames_.store(0, std::memory_order_relaxed);
  diagRealWrittenFrames_.store(0, std::memory_order_relaxed);
}

void ContinuousPlayoutBuffer::convertContents(int64_t maxOutputFrames, const KeepChannel& keepChannel,
                                              const Converter& converter) {
  const int64_t w = writeFrame_.load(std::memory_order_acquire);
  const int64_t r = readerPositionForWriter();
  const int64_t count = w - r;
  const int64_t outCap = std::min(capacityFrames_ - 1, maxOutputFrames);
  if (count < 1 || outCap < 1) {
    reset();
    return;
  }

  // The unread audio of every kept channel first: the converted audio goes
  // to positions 0 ..< outCap, whose pages may be the very ones it is read
  // from. As much memory again as the buffer holds, for the moment.
  std::vector<float> input(static_cast<size_t>(count * channelCount_));
  std::vector<float> output(static_cast<size_t>(outCap));
  for (int64_t c = 0; c < channelCount_; ++c) {
    if (keepChannel(c)) loadPositions(input.data() + c * count, c, r, count);
  }
  pages_.releaseAll();
  releasePagesBeforeWrite_ = false;
  pages_.prepare(-1, 0, outCap);
  int64_t producedMinimum = outCap;
  for (int64_t c = 0; c < channelCount_; ++c) {
    if (!keepChannel(c)) {
      storePositions(c, 0, nullptr, 0, outCap);
      continue;
    }
    const int64_t produced =
        std::clamp<int64_t>(converter(c, input.data() + c * count, count, output.data(), outCap), 0, outCap);
    storePositions(c, 0, output.data(), produced, outCap);
    producedMinimum = std::min(producedMinimum, produced);
  }

  writeFrame_.store(std::max<int64_t>(producedMinimum, 0), std::memory_order_release);
  readFrameWhole_.store(0, std::memory_order_release);
  resetGeneration_.fetch_add(1, std::memory_order_release);
}

int64_t ContinuousPlayoutBuffer::bufferedFrames() const noexcept {
  const int64_t w = writeFrame_.load(std::memory_order_acquire);
  return std::max<int64_t>(w - readerPositionForWriter(), 0);
}

void ContinuousPlayoutBuffer::requestDrop(int64_t frames) noexcept {
  if (frames >= 1) pendingDropFrames_.fetch_add(frames, std::memory_order_release);
}

int64_t ContinuousPlayoutBuffer::requestTrimToTarget(int64_t targetFrames) noexcept {
  const int64_t excess = bufferedFrames() - targetFrames;
  if (excess < 1) return 0;
  pendingDropFrames_.fetch_add(excess, std::memory_order_release);
  return excess;
}

void ContinuousPlayoutBuffer::readerSyncGeneration() noexcept {
  const uint64_t generation = resetGeneration_.load(std::memory_order_acquire);
  if (generation == readerSeenGeneration_) return;
  readerSeenGeneration_ = generation;
  readFrame_ = 0.0;
  readFrameWhole_.store(0, std::memory_order_release);
  readerPublishedGeneration_.store(generation, std::memory_order_release);
}

void ContinuousPlayoutBuffer::readerApplyPendingDrop() noexcept {
  if (pendingDropFrames_.load(std::memory_order_relaxed) == 0) return;
  const int64_t requested = pendingDropFrames_.exchange(0, std::memory_order_acquire);
  if (requested < 1) return;
  const int64_t w = writeFrame_.load(std::memory_order_acquire);
  const int64_t whole = readPoint(readFrame_).whole;
  const int64_t available = w - whole - kCatmullLookahead;
  if (available < 1) return;
  const int64_t skipped = std::min(available, requested);
  readFrame_ = static_cast<double>(whole + skipped);
  readFrameWhole_.store(whole + skipped, std::memory_order_release);
}

bool ContinuousPlayoutBuffer::readerCanRead() const noexcept {
  const ReadPoint point = readPoint(readFrame_);
  return writeFrame_.load(std::memory_order_acquire) >= frontierNeeded(point.whole, point.t);
}

float ContinuousPlayoutBuffer::readerSample(int64_t channel) const noexcept {
  const ReadPoint point = readPoint(readFrame_);
  const int64_t p = point.whole;
  if (point.t == 0.0f) return sampleAt(channel, p);
  return catmullRom(sampleAt(channel, p - 1), sampleAt(channel, p), sampleAt(channel, p + 1), sampleAt(channel, p + 2),
                    point.t);
}

void ContinuousPlayoutBuffer::readerAdvance(double frames) noexcept {
  readFrame_ += frames;
  readFrameWhole_.store(readPoint(readFrame_).whole, std::memory_order_release);
}

void ContinuousPlayoutBuffer::readerPlanSteps(SteppedRun& run, int64_t frames, double step) noexcept {
  readerSyncGeneration();
  readerApplyPendingDrop();
  const int64_t w = writeFrame_.load(std::memory_order_acquire);
  ReadPlan& plan = run.plan;
  run.frames = std::clamp<int64_t>(frames, 0, ReadPlan::kMaxFrames);
  run.writeFrame = w;
  run.restPublishedWhole = readFrameWhole_.load(std::memory_order_relaxed);
  run.advanced = false;
  plan.integerFrameCount = 0;
  bool consecutive = true;
  double position = readFrame_;
  int64_t planned = 0;
  for (; planned < run.frames; ++planned) {
    const ReadPoint point = readPoint(position);
    if (point.whole < 0 || w < frontierNeeded(point.whole, point.t)) break;
    consecutive = consecutive && (planned == 0 || point.whole == plan.whole[planned - 1] + 1);
    if (point.t == 0.0f) plan.integerFrames[plan.integerFrameCount++] = planned;
    plan.whole[planned] = point.whole;
    plan.t[planned] = point.t;
    if (step > 0.0 && point.whole + 2 < w) {
      position += step;
      run.advanced = true;
    }
  }
  plan.frames = planned;
  plan.shape = !consecutive                          ? ReadPlan::Shape::scattered
               : plan.integerFrameCount == planned ? ReadPlan::Shape::copy
                                                    : ReadPlan::Shape::consecutive;
  run.endFrame = position;
  if (run.advanced) run.restPublishedWhole = readPoint(position).whole;
}

void ContinuousPlayoutBuffer::readerReadPlanned(int64_t channel, const SteppedRun& run, float* output) const noexcept {
  if (run.plan.frames > 0) readChannel(channel, output, run.plan, run.writeFrame);
}

void ContinuousPlayoutBuffer::readerFinishSteps(const SteppedRun& run) noexcept {
  if (!run.advanced) return;
  readFrame_ = run.endFrame;
  readFrameWhole_.store(readPoint(readFrame_).whole, std::memory_order_release);
}

void ContinuousPlayoutBuffer::readChannel(int64_t channel, float* output, const ReadPlan& plan,
                                          int64_t writeFrame) const noexcept {
  const int64_t frames = plan.frames;

  if (plan.shape == ReadPlan::Shape::copy) {
    loadPositions(output, channel, plan.whole[0], frames);
    return;
  }

  if (plan.shape == ReadPlan::Shape::consecutive) {
    // Frame i interpolates positions whole[0] + i - 1 ... whole[0] + i + 2.
    // Gather them once into plain memory, then interpolate over contiguous
    // arrays (interpolateConsecutive). Positions at or beyond the
    // frontier are only ever neighbours of integer frames, whose value is p1
    // alone: they are not loaded.
    float window[ReadPlan::kMaxFrames + 3];
    const int64_t first = plan.whole[0] - 1;
    const int64_t loadable = std::clamp<int64_t>(writeFrame - first, 0, frames + 3);
    loadPositions(window, channel, first, loadable);
    std::fill(window + loadable, window + frames + 3, 0.0f);

    interpolateConsecutiveRun(window, plan.t, output, frames);
    // Integer positions take the sample itself. A select inside the
    // interpolation loop would keep it scalar (floating-point compares may
    // trap), so the few such frames are patched afterwards.
    for (int64_t k = 0; k < plan.integerFrameCount; ++k) {
      const int64_t i = plan.integerFrames[k];
      output[i] = window[i + 1];
    }
    return;
  }

  // Any other step: a window over the four neighbours that slides with the
  // integer position, loading one new neighbour per frame advanced.
  int64_t whole = plan.whole[0];
  float p0 = sampleAt(channel, whole - 1);
  float p1 = sampleAt(channel, whole);
  float p2 = sampleAt(channel, whole + 1);
  float p3 = sampleAt(channel, whole + 2);
  for (int64_t i = 0; i < frames; ++i) {
    const int64_t advance = plan.whole[i] - whole;
    whole = plan.whole[i];
    if (advance == 1) {
      p0 = p1;
      p1 = p2;
      p2 = p3;
      p3 = sampleAt(channel, whole + 2);
    } else if (advance != 0) {
      p0 = sampleAt(channel, whole - 1);
      p1 = sampleAt(channel, whole);
      p2 = sampleAt(channel, whole + 1);
      p3 = sampleAt(channel, whole + 2);
    }
    const float t = plan.t[i];
    output[i] = t == 0.0f ? p1 : catmullRom(p0, p1, p2, p3, t);
  }
}

int64_t ContinuousPlayoutBuffer::read(float* const* outputs, int64_t outputChannelCount, int64_t frameCount,
                                      double step) noexcept {
  assert(step > 0.0);
  readerSyncGeneration();
  readerApplyPendingDrop();

  const int64_t w = writeFrame_.load(std::memory_order_acquire);
  const double start = readFrame_;
  const int64_t readChannels = std::min(outputChannelCount, channelCount_);
  // The read positions are planned once per chunk of frames for all
  // channels; the plan lives on the stack, so nothing is allocated.
  ReadPlan plan;
  int64_t done = 0;
  bool underrun = false;
  while (done < frameCount && !underrun) {
    const int64_t chunk = std::min(ReadPlan::kMaxFrames, frameCount - done);
    bool consecutive = true;
    plan.integerFrameCount = 0;
    int64_t planned = 0;
    for (; planned < chunk; ++planned) {
      const ReadPoint point = readPoint(start + static_cast<double>(done + planned) * step);
      if (w < frontierNeeded(point.whole, point.t)) {
        underrun = true;
        break;
      }
      consecutive = consecutive && (planned == 0 || point.whole == plan.whole[planned - 1] + 1);
      if (point.t == 0.0f) plan.integerFrames[plan.integerFrameCount++] = planned;
      plan.whole[planned] = point.whole;
      plan.t[planned] = point.t;
    }
    if (planned == 0) break;
    plan.frames = planned;
    plan.shape = !consecutive                           ? ReadPlan::Shape::scattered
                 : plan.integerFrameCount == planned ? ReadPlan::Shape::copy
                                                      : ReadPlan::Shape::consecutive;
    for (int64_t c = 0; c < readChannels; ++c) readChannel(c, outputs[c] + done, plan, w);
    done += planned;
  }

  for (int64_t c = 0; c < outputChannelCount; ++c) {
    const int64_t got = c < readChannels ? done : 0;
    std::fill(outputs[c] + got, outputs[c] + std::max<int64_t>(frameCount, 0), 0.0f);
  }
  if (done > 0) {
    readFrame_ = start + static_cast<double>(done) * step;
    readFrameWhole_.store(readPoint(readFrame_).whole, std::memory_order_release);
  }
  return done;
}

}  // namespace ardvex
