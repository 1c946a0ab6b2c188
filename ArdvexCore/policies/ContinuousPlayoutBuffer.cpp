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

// Input frames one filtered run may take: a run at the fastest step of the
// fastest filter and that filter's whole length, with room for rounding.
constexpr int64_t kStagingFrames =
    static_cast<int64_t>(ContinuousPlayoutBuffer::kMaxStep * native::BandLimitedReader::kMaxNominalStep *
                         ContinuousPlayoutBuffer::kMaxRunFrames) +
    2 * native::BandLimitedReader::kMaxHalfLength + 8;

}  // namespace

ContinuousPlayoutBuffer::ContinuousPlayoutBuffer(int64_t channelCount, int64_t capacityFrames)
    : channelCount_(std::max<int64_t>(channelCount, 1)),
      capacityFrames_(std::max<int64_t>(capacityFrames, 64)),
      pages_(channelCount_, capacityFrames_ + kReadHistory),
      filter_(std::make_unique<native::BandLimitedReader>(std::min(channelCount_, kMaxReadChannels))),
      groupFollows_(static_cast<size_t>(filter_->groupCount()), 0),
      staging_(static_cast<size_t>(kStagingFrames * filter_->groupChannels())),
      gatherScratch_(static_cast<size_t>(kStagingFrames)),
      filterOutput_(static_cast<size_t>(filter_->groupCount() * kMaxRunFrames * filter_->groupChannels())) {
  readLookahead_.store(filter_->halfLength(), std::memory_order_release);
}

ContinuousPlayoutBuffer::~ContinuousPlayoutBuffer() {
  delete offeredFilter_.exchange(nullptr, std::memory_order_acquire);
  delete retiredFilter_.exchange(nullptr, std::memory_order_acquire);
}

bool ContinuousPlayoutBuffer::offerReadFilter(std::unique_ptr<native::BandLimitedReader>& filter) {
  collectRetiredReadFilter();
  if (!filter || offeredFilter_.load(std::memory_order_acquire) != nullptr) return false;
  // Against the count the filters are made for, never filter_: the
  // reader swaps that one in while this runs on another thread.
  assert(filter->channelCount() == std::min(channelCount_, kMaxReadChannels));
  // The writer drops as late what the new filter may already hold, before
  // the reader can take it up.
  const int64_t margin = filter->halfLength() + (kLateMarginFrames - kReadLookahead);
  if (margin > lateMarginFrames_.load(std::memory_order_relaxed)) {
    lateMarginFrames_.store(margin, std::memory_order_release);
  }
  offeredNominalStep_.store(filter->nominalStep(), std::memory_order_release);
  offeredFilter_.store(filter.release(), std::memory_order_release);
  return true;
}

void ContinuousPlayoutBuffer::collectRetiredReadFilter() noexcept {
  delete retiredFilter_.exchange(nullptr, std::memory_order_acquire);
}

void ContinuousPlayoutBuffer::readerTakeOfferedFilter() noexcept {
  if (offeredFilter_.load(std::memory_order_relaxed) == nullptr) return;
  if (retiredFilter_.load(std::memory_order_acquire) != nullptr) return;
  native::BandLimitedReader* next = offeredFilter_.exchange(nullptr, std::memory_order_acquire);
  if (!next) return;
  retiredFilter_.store(filter_.release(), std::memory_order_release);
  filter_.reset(next);
  readLookahead_.store(filter_->halfLength(), std::memory_order_release);
  std::fill(groupFollows_.begin(), groupFollows_.end(), 0);
}
int64_t ContinuousPlayoutBuffer::wholeOf(double position) noexcept {
  // Read positions are non-negative, where truncation is the floor; the
  // conversion is one instruction, std::floor a library call on baseline
  // x86-64 (no SSE4.1).
  return position >= 0.0 ? static_cast<int64_t>(position) : static_cast<int64_t>(std::floor(position));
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
  first = std::max(first, end - storageFrames());
  if (end <= first) return;
  for (int64_t c = 0; c < channelCount_; ++c) storePositions(c, first, nullptr, 0, end - first);
}

PlayoutWriteResult ContinuousPlayoutBuffer::writePositioned(int64_t startFrame, int64_t frameCount,
                                                            int64_t sourceChannelCount,
                                                            const native::RTFloatAudioBlock& block) noexcept {
  const int64_t w = writeFrame_.load(std::memory_order_relaxed);
  const int64_t r = readerPositionForWriter();
  const auto plan =
      ResamplingMathPolicy::planPositionedWrite(startFrame, frameCount, w, r, capacityFrames_, lateMarginFrames());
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
  const int64_t lapSkip = std::max<int64_t>(count - storageFrames(), 0);
  const int64_t sourceOffset = droppedFront + lapSkip;
  const int64_t stored = count - lapSkip;
  const int64_t end = first + count;
  // Positions more than a ring behind the data would be overwritten by this
  // very write, so only the last `capacity` of the silence needs zeroing.
  const int64_t silenceFirst =
      plan.silenceFill >= 1 ? std::max(first - plan.silenceFill, first - storageFrames()) : first + lapSkip;
  // The pages the reader has passed go back (its filter may start over from
  // the frames just before its position), then this write's pages are taken.
  if (releasePagesBeforeWrite_) {
    pages_.releaseAll();
    releasePagesBeforeWrite_ = false;
  }
  pages_.prepare(r - kReadHistory, silenceFirst, end);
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

void ContinuousPlayoutBuffer::requestSplice(int64_t frames, int64_t fadeFrames) noexcept {
  if (frames == 0) return;
  spliceFadeFrames_.store(fadeFrames, std::memory_order_relaxed);
  pendingSpliceFrames_.fetch_add(frames, std::memory_order_release);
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
  // A splice measured against the audio before the reset means nothing
  // after it.
  splice_ = {};
  pendingSpliceFrames_.exchange(0, std::memory_order_acquire);
  std::fill(groupFollows_.begin(), groupFollows_.end(), 0);
  readFrameWhole_.store(0, std::memory_order_release);
  readerPublishedGeneration_.store(generation, std::memory_order_release);
}

void ContinuousPlayoutBuffer::readerApplyPendingDrop() noexcept {
  if (pendingDropFrames_.load(std::memory_order_relaxed) == 0) return;
  const int64_t requested = pendingDropFrames_.exchange(0, std::memory_order_acquire);
  if (requested < 1) return;
  // A splice under way goes first: one whose fade has not begun waits for
  // the audio after the skip, one in its fade is made at once (the skip is
  // heard anyway).
  if (splice_.armed) {
    if (readFrame_ < static_cast<double>(splice_.cut)) {
      pendingSpliceFrames_.fetch_add(splice_.jump, std::memory_order_relaxed);
      splice_ = {};
    } else {
      finishSplice();
    }
  }
  const int64_t w = writeFrame_.load(std::memory_order_acquire);
  const int64_t whole = wholeOf(readFrame_);
  const int64_t available = w - whole - kSkipKeepsFrames;
  if (available < 1) return;
  const int64_t skipped = std::min(available, requested);
  diagSkippedFrames_.fetch_add(skipped, std::memory_order_relaxed);
  readFrame_ = static_cast<double>(whole + skipped);
  std::fill(groupFollows_.begin(), groupFollows_.end(), 0);
  readFrameWhole_.store(whole + skipped, std::memory_order_release);
}

void ContinuousPlayoutBuffer::finishSplice() noexcept {
  const int64_t jump = splice_.jump;
  splice_ = {};
  readFrame_ += static_cast<double>(jump);
  filterFed_ += jump;
  if (jump > 0) {
    diagSkippedFrames_.fetch_add(jump, std::memory_order_relaxed);
  } else {
    diagRepeatedFrames_.fetch_add(-jump, std::memory_order_relaxed);
  }
  diagSplices_.fetch_add(1, std::memory_order_relaxed);
  readFrameWhole_.store(wholeOf(readFrame_), std::memory_order_release);
}

void ContinuousPlayoutBuffer::readerApplySplice() noexcept {
  if (splice_.armed) {
    // The filters that follow the course have been fed past the fade: their
    // history holds the crossfade, and what they are fed next is the ring
    // beyond the jump, so the positions move onto it without a restart.
    if (wholeOf(readFrame_) < splice_.cut + splice_.fade) return;
    finishSplice();
  }
  if (pendingSpliceFrames_.load(std::memory_order_relaxed) == 0) return;
  const int64_t requested = pendingSpliceFrames_.exchange(0, std::memory_order_acquire);
  if (requested == 0) return;
  const int64_t w = writeFrame_.load(std::memory_order_acquire);
  const int64_t whole = wholeOf(readFrame_);
  // The cut lies beyond every frame the filter has been fed (half its
  // length past a fractional position, and a frame for rounding), so the
  // read never meets the course changing under it. The fade is kept whole
  // where the ring holds it, the jump made in turns if need be: a fade of
  // 16 frames stepped a tone by three times its own largest step.
  const int64_t reach = filter_->halfLength() + 2;
  const int64_t ahead = w - whole;
  const int64_t wanted = std::max(spliceFadeFrames_.load(std::memory_order_relaxed), kMinSpliceFadeFrames);
  int64_t jump = 0;
  int64_t cut = 0;
  int64_t fade = 0;
  if (requested > 0) {
    // The audio after the skipped frames must be written through the fade.
    const int64_t room = ahead - reach - kSkipKeepsFrames;
    fade = std::clamp(room - 1, kMinSpliceFadeFrames, wanted);
    jump = std::min(requested, room - fade);
    cut = whole + reach;
  } else {
    // Played again from no further back than the reader now: the pages
    // behind it go back to the writer. The cut lies that far ahead, with
    // its fade written.
    fade = std::clamp(ahead - reach, kMinSpliceFadeFrames, wanted);
    jump = -std::min(-requested, ahead - fade);
    cut = whole + std::max(-jump, reach);
    if (cut + fade > w) jump = 0;
  }
  if (jump == 0 || (jump > 0) != (requested > 0)) {
    pendingSpliceFrames_.fetch_add(requested, std::memory_order_relaxed);
    return;
  }
  pendingSpliceFrames_.fetch_add(requested - jump, std::memory_order_relaxed);
  splice_ = {true, cut, jump, fade};
  readFrameWhole_.store(publishedWholeOf(whole), std::memory_order_release);
}

int64_t ContinuousPlayoutBuffer::courseFrontier(int64_t w) const noexcept {
  if (!splice_.armed) return w;
  if (splice_.jump > 0) return w <= splice_.cut ? w : std::max(splice_.cut, w - splice_.jump);
  return w < splice_.cut + splice_.fade ? w : w - splice_.jump;
}

int64_t ContinuousPlayoutBuffer::publishedWholeOf(int64_t whole) const noexcept {
  // A repeat reads again from cut + jump on; from the cut on, the course
  // is the ring the jump back. A skip reads the ring as written until its
  // fade is past: the frames it skips are still read into the fade.
  if (!splice_.armed || splice_.jump > 0) return whole;
  return whole < splice_.cut ? std::min(whole, splice_.cut + splice_.jump) : whole + splice_.jump;
}

namespace {

// The destination's share at frame i of a crossfade of `fade` frames: a
// raised cosine, whose shares sum to one (audio that matches at both ends
// of the jump, a bass note or a held tone, keeps its level) and whose slope
// is zero at both ends (no corner in the envelope to be heard as a click).
float spliceShare(int64_t i, int64_t fade) noexcept {
  constexpr double kPi = 3.14159265358979323846;
  return static_cast<float>(0.5 - 0.5 * std::cos(kPi * (static_cast<double>(i) + 0.5) / static_cast<double>(fade)));
}

}  // namespace

float ContinuousPlayoutBuffer::courseSampleAt(int64_t channel, int64_t position) const noexcept {
  if (!splice_.armed || position < splice_.cut) return sampleAt(channel, position);
  if (position >= splice_.cut + splice_.fade) return sampleAt(channel, position + splice_.jump);
  const float from = sampleAt(channel, position);
  const float to = sampleAt(channel, position + splice_.jump);
  return from + spliceShare(position - splice_.cut, splice_.fade) * (to - from);
}

void ContinuousPlayoutBuffer::loadCourse(float* dst, int64_t channel, int64_t position, int64_t count) const noexcept {
  if (!splice_.armed) {
    loadPositions(dst, channel, position, count);
    return;
  }
  const int64_t end = position + count;
  const int64_t fadeEnd = splice_.cut + splice_.fade;
  const int64_t before = std::clamp<int64_t>(splice_.cut - position, 0, count);
  loadPositions(dst, channel, position, before);
  const int64_t fadeFirst = std::max(position, splice_.cut);
  const int64_t fadeLast = std::min(end, fadeEnd);
  for (int64_t p = fadeFirst; p < fadeLast; ++p) dst[p - position] = courseSampleAt(channel, p);
  const int64_t after = std::max(position, fadeEnd);
  if (after < end) loadPositions(dst + (after - position), channel, after + splice_.jump, end - after);
}

void ContinuousPlayoutBuffer::readerAdvance(double frames) noexcept {
  if (splice_.armed) finishSplice();
  readFrame_ += frames;
  std::fill(groupFollows_.begin(), groupFollows_.end(), 0);
  readFrameWhole_.store(wholeOf(readFrame_), std::memory_order_release);
}

void ContinuousPlayoutBuffer::gatherGroup(int64_t group, int64_t first, int64_t end) noexcept {
  const int64_t width = filter_->groupChannels();
  const int64_t count = end - first;
  // Before position 0 lies nothing: the timeline starts there.
  const int64_t silent = std::clamp<int64_t>(-first, 0, count);
  float* staging = staging_.data();
  for (int64_t k = 0; k < width; ++k) {
    const int64_t channel = group * width + k;
    if (channel >= channelCount_) {
      for (int64_t i = 0; i < count; ++i) staging[i * width + k] = 0.0f;
      continue;
    }
    float* scratch = gatherScratch_.data();
    std::fill(scratch, scratch + silent, 0.0f);
    loadCourse(scratch + silent, channel, first + silent, count - silent);
    for (int64_t i = 0; i < count; ++i) staging[i * width + k] = scratch[i];
  }
}

void ContinuousPlayoutBuffer::planFiltered(SteppedRun& run, double step, const ReadChannels& channels) noexcept {
  const int64_t width = filter_->groupChannels();
  const int64_t half = filter_->halfLength();
  const double position = readFrame_;
  const int64_t whole = wholeOf(position);
  const int64_t frames = run.frames;
  // The input the run can use: up to half a filter past its last centre,
  // and a frame for rounding; never beyond what is written.
  const int64_t end = std::min<int64_t>(
      run.writeFrame, wholeOf(position + static_cast<double>(frames) * step) + half + 2);

  int64_t processed = -1;
  native::BandLimitedReader::Result result;
  int64_t fedTo = filterFed_;
  for (int64_t g = 0; g < filter_->groupCount(); ++g) {
    bool wanted = false;
    for (int64_t k = 0; k < width && !wanted; ++k) {
      const int64_t channel = g * width + k;
      wanted = channel < channelCount_ && channels[static_cast<size_t>(channel)];
    }
    auto& follows = groupFollows_[static_cast<size_t>(g)];
    if (!wanted) {
      follows = 0;
      continue;
    }
    // A group that has not followed the position starts over half a filter
    // before it, from the frames the ring still holds there.
    int64_t first = filterFed_;
    if (!follows) {
      filter_->restart(g, position - static_cast<double>(whole));
      first = whole - half + 1;
    }
    const int64_t count = std::max<int64_t>(end - first, 0);
    if (count > 0) gatherGroup(g, first, end);
    float* output = filterOutput_.data() + g * kMaxRunFrames * width;
    const native::BandLimitedReader::Result r = filter_->process(g, staging_.data(), count, step, output, frames);
    follows = 1;
    if (processed < 0) {
      processed = g;
      result = r;
      fedTo = first + r.consumed;
    }
    assert(r.produced == result.produced && first + r.consumed == fedTo);
  }

  if (processed >= 0) {
    filterFed_ = fedTo;
    run.readable = result.produced;
    run.endFrame = static_cast<double>(fedTo) - filter_->inputBeyondCentre(processed);
  } else {
    // Nobody listens: the position moves as the filter's would, frame by
    // frame while the half filter after it is written.
    double at = position;
    int64_t readable = 0;
    while (readable < frames && wholeOf(at) + half < run.writeFrame) {
      at += step;
      ++readable;
    }
    run.readable = readable;
    run.endFrame = at;
  }
  run.filtered = true;
  run.advanced = run.readable > 0;
  if (run.advanced) run.restPublishedWhole = wholeOf(run.endFrame);
}

void ContinuousPlayoutBuffer::readerPlanSteps(SteppedRun& run, int64_t frames, double step,
                                              const ReadChannels& channels) noexcept {
  planSteps(run, frames, step, channels, true);
}

void ContinuousPlayoutBuffer::planSteps(SteppedRun& run, int64_t frames, double step, const ReadChannels& channels,
                                        bool holdAtFrontier) noexcept {
  readerTakeOfferedFilter();
  readerSyncGeneration();
  readerApplyPendingDrop();
  readerApplySplice();
  const int64_t w = courseFrontier(writeFrame_.load(std::memory_order_acquire));
  run.frames = std::clamp<int64_t>(frames, 0, kMaxRunFrames);
  run.writeFrame = w;
  run.restPublishedWhole = readFrameWhole_.load(std::memory_order_relaxed);
  run.advanced = false;
  run.filtered = false;
  run.frozen = false;
  run.readable = 0;
  run.copiedFrames = 0;
  run.endFrame = readFrame_;
  const int64_t whole = wholeOf(readFrame_);
  run.firstWhole = whole;

  if (!(step > 0.0)) {
    // A reader that does not move plays its whole position throughout.
    run.frozen = true;
    run.readable = whole >= 0 && whole < w ? run.frames : 0;
    return;
  }
  const double nominal = filter_->nominalStep();
  if (step == 1.0 && nominal == 1.0 && readFrame_ == static_cast<double>(whole)) {
    // At the writer's rate from a whole frame: the samples as written. The
    // position stops kSkipKeepsFrames short of the frontier, where the rest
    // of the run holds the sample it stopped at.
    std::fill(groupFollows_.begin(), groupFollows_.end(), 0);
    if (whole < 0 || whole >= w) return;
    run.readable = holdAtFrontier ? run.frames : std::min(w - whole, run.frames);
    run.copiedFrames = std::clamp<int64_t>(w - (holdAtFrontier ? kSkipKeepsFrames : 0) - whole, 0, run.frames);
    run.advanced = run.copiedFrames > 0;
    run.endFrame = readFrame_ + static_cast<double>(run.copiedFrames);
    if (run.advanced) run.restPublishedWhole = whole + run.copiedFrames;
    return;
  }
  planFiltered(run, std::clamp(step, kMinStep, kMaxStep) * nominal, channels);
}

void ContinuousPlayoutBuffer::readerReadPlanned(int64_t channel, const SteppedRun& run, float* output) const noexcept {
  const int64_t frames = run.readable;
  if (frames < 1) return;
  if (run.frozen) {
    std::fill(output, output + frames, courseSampleAt(channel, run.firstWhole));
    return;
  }
  if (!run.filtered) {
    const int64_t copied = std::min(run.copiedFrames, frames);
    loadCourse(output, channel, run.firstWhole, copied);
    if (copied < frames) std::fill(output + copied, output + frames, courseSampleAt(channel, run.firstWhole + copied));
    return;
  }
  const int64_t width = filter_->groupChannels();
  const int64_t group = channel / width;
  if (channel >= kMaxReadChannels || !groupFollows_[static_cast<size_t>(group)]) {
    std::fill(output, output + frames, 0.0f);
    return;
  }
  const float* from = filterOutput_.data() + group * kMaxRunFrames * width + channel % width;
  for (int64_t f = 0; f < frames; ++f) output[f] = from[f * width];
}

void ContinuousPlayoutBuffer::readerFinishSteps(const SteppedRun& run) noexcept {
  if (!run.advanced) return;
  readFrame_ = run.endFrame;
  readFrameWhole_.store(publishedWholeOf(wholeOf(readFrame_)), std::memory_order_release);
}

int64_t ContinuousPlayoutBuffer::read(float* const* outputs, int64_t outputChannelCount, int64_t frameCount,
                                      double step) noexcept {
  assert(step > 0.0);
  ReadChannels channels;
  const int64_t readChannels = std::min({outputChannelCount, channelCount_, kMaxReadChannels});
  for (int64_t c = 0; c < readChannels; ++c) channels.set(static_cast<size_t>(c));
  SteppedRun run;
  int64_t done = 0;
  while (done < frameCount) {
    planSteps(run, std::min(kMaxRunFrames, frameCount - done), step, channels, false);
    for (int64_t c = 0; c < readChannels; ++c) readerReadPlanned(c, run, outputs[c] + done);
    readerFinishSteps(run);
    done += run.readable;
    if (run.readable < run.frames || run.readable == 0) break;
  }
  for (int64_t c = 0; c < outputChannelCount; ++c) {
    const int64_t got = c < readChannels ? done : 0;
    std::fill(outputs[c] + got, outputs[c] + std::max<int64_t>(frameCount, 0), 0.0f);
  }
  return done;
}

}  // namespace ardvex
