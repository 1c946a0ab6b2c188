#include "ArdvexCore/engine/ReceiveSourceRuntime.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <utility>

#include "ArdvexCore/engine/VResampler.h"
#include "ArdvexCore/policies/ResamplingMathPolicy.h"

namespace ardvex::engine {

using namespace PCMReceiveBufferPolicy;

void BufferLengthHistory::append(int64_t v) {
  const auto n = static_cast<int64_t>(values.size());
  if (n == 0) return;
  values[static_cast<size_t>(nextIndex)] = v;
  nextIndex = (nextIndex + 1) % n;
  count = std::min(count + 1, n);
}

bool BufferLengthHistory::hasDrift(double threshold) const {
  const auto n = static_cast<int64_t>(values.size());
  if (count < 6 || n == 0) return false;
  const int64_t start = (nextIndex - count + n) % n;
  const int64_t older = count / 2;
  double a = 0;
  double b = 0;
  for (int64_t i = 0; i < count; ++i) {
    const auto v = static_cast<double>(values[static_cast<size_t>((start + i) % n)]);
    (i < older ? a : b) += v;
  }
  return std::fabs(b / static_cast<double>(count - older) - a / static_cast<double>(older)) >= threshold;
}

void BufferLengthHistory::clear() {
  std::fill(values.begin(), values.end(), 0);
  nextIndex = 0;
  count = 0;
}

namespace {

// The five staging buffers' lengths, in the order of the data model.
constexpr std::array<int64_t, 5> kStagingFrames = {4800, 5760, 5760, 960, 960};
constexpr int64_t kStagingTotal = 4800 + 5760 + 5760 + 960 + 960;

}  // namespace

ReceiveChannelRuntime::ReceiveChannelRuntime(int64_t index)
    : channel(index),
      staging_(static_cast<size_t>(kStagingTotal) * sizeof(float)),
      audioBufferTimeStamps(kHistoryEntries, 0.0),
      receiveTimeStamps(kHistoryEntries, 0.0),
      bufferLengthArray(kHistoryEntries, 0),
      audioBuffer_(1, kAudioBufferFrames) {
  float* at = staging_.as<float>();
  std::span<float>* views[] = {&output, &resampleBuffer, &adjustedFloats, &variableResamplerOutput,
                               &variableResamplerStage};
  for (size_t i = 0; i < kStagingFrames.size(); ++i) {
    *views[i] = std::span<float>(at, static_cast<size_t>(kStagingFrames[i]));
    at += kStagingFrames[i];
  }
}

void ReceiveChannelRuntime::reset() {
  // The reader may be inside the ring: its samples stay and are skipped.
  // The staging buffers are never written, so they are still zeros.
  discardBuffered();
  std::fill(audioBufferTimeStamps.begin(), audioBufferTimeStamps.end(), 0.0);
  std::fill(receiveTimeStamps.begin(), receiveTimeStamps.end(), 0.0);
  std::fill(bufferLengthArray.begin(), bufferLengthArray.end(), 0);
  historyHead = historyCount = 0;
  bufferLengthSum = bufferLengthSquares = 0;
  audioBufferHead = audioBufferTail = 0;
  maxBufferLength = actualLatency = originalLatency = lowerLatency = upperLatency = 0;
  adjustLatency = resyncAfterCorrection = delayedStart = hasResampledAudioForPlayback = false;
  preBufferActive = true;
  resampleBufferLeftover = resampleBufferCopyIndex = thisFrameSize = lastFrameSize = 0;
  adjustingFlag.store(0, std::memory_order_relaxed);
  skewAdjustingFlag.store(0, std::memory_order_relaxed);
  runningAverage = skewReference = 0;
  mergeTimeStamp = lastMergeTimeStamp = 0;
  lastAudio = lastReceive = 0;
  playableFrames = missingFrames = 0;
  concealedFrames.store(0, std::memory_order_relaxed);
}

int64_t ReceiveChannelRuntime::unsyncedBufferedFrames() const noexcept {
  const int64_t w = writtenFrames_.load(std::memory_order_acquire);
  return std::clamp<int64_t>(w - readerPosition(w), 0, kAudioBufferFrames);
}

void ReceiveChannelRuntime::appendSamples(const float* samples, int64_t count) noexcept {
  if (count < 1) return;
  const int64_t w = writtenFrames_.load(std::memory_order_relaxed);
  audioBuffer_.prepare(readFrames_.load(std::memory_order_acquire), w, w + count);
  for (int64_t from = 0; from < count;) {
    const int64_t run = native::SamplePageTable::runFrames(w + from, count - from);
    std::copy_n(samples + from, run, audioBuffer_.writable(0, w + from));
    from += run;
  }
  writtenFrames_.store(w + count, std::memory_order_release);
}

int64_t ReceiveChannelRuntime::appendBlock(const native::RTFloatAudioBlock& block, int64_t frames, int64_t depth,
                                           bool samples) {
  const int64_t m = std::clamp<int64_t>(frames, 0, std::min(block.frameCount, block.capacityFrames()));
  if (m >= 1 && channel < block.channelCount() && !samples) {
    lastFrameSize = thisFrameSize;
    thisFrameSize = m;
    resampleBufferLeftover = m - std::min<int64_t>(m, 960);
    resampleBufferCopyIndex = std::min<int64_t>(m, 5760);
    hasResampledAudioForPlayback = false;
  } else if (m >= 1 && channel < block.channelCount()) {
    const bool valid = block.isChannelValid(channel);
    const float* src = block.channelSamples(channel);
    // Overflow needs no work here: the reader's floor (written - capacity)
    // moves past the frames this write overwrites. The pages the reader has
    // passed go back first, so the ring holds only what lies between them.
    const int64_t w = writtenFrames_.load(std::memory_order_relaxed);
    audioBuffer_.prepare(readFrames_.load(std::memory_order_acquire), w, w + m);
    // A run per page, each a plain loop.
    for (int64_t from = 0; from < m;) {
      const int64_t count = native::SamplePageTable::runFrames(w + from, m - from);
      float* out = audioBuffer_.writable(0, w + from);
      if (!valid) {
        std::fill_n(out, count, 0.0f);
      } else if (block.allFramesValid(channel, from, count)) {
        // Most runs are wholly valid: a plain copy then.
        std::copy_n(src + from, count, out);
      } else {
        for (int64_t i = 0; i < count; ++i) out[i] = block.isFrameValid(channel, from + i) ? src[from + i] : 0.0f;
      }
      from += count;
    }
    // The staging buffers (output, resample and skew stages) are not
    // refilled here: nothing reads them, and five copies of every channel
    // of every block cost the receive path more than the ring itself.
    lastFrameSize = thisFrameSize;
    thisFrameSize = m;
    resampleBufferLeftover = m - std::min<int64_t>(m, 960);
    resampleBufferCopyIndex = std::min<int64_t>(m, 5760);
    hasResampledAudioForPlayback = false;
    writtenFrames_.store(w + m, std::memory_order_release);
  }
  return recordBlockHistory(depth, block.timestampSeconds, block.receiveTimestampSeconds);
}

int64_t ReceiveChannelRuntime::recordBlockHistory(int64_t depth, double timestamp, double receiveTimestamp) {
  audioBufferHead += 1;
  const auto h = static_cast<size_t>(historyHead);
  audioBufferTimeStamps[h] = timestamp;
  receiveTimeStamps[h] = receiveTimestamp;
  const int64_t replaced = bufferLengthArray[h];
  bufferLengthSum += depth - replaced;
  bufferLengthSquares += depth * depth - replaced * replaced;
  bufferLengthArray[h] = depth;
  historyHead = (historyHead + 1) % kHistoryEntries;
  historyCount = std::min<int64_t>(historyCount + 1, kHistoryEntries);
  maxBufferLength = std::max(maxBufferLength, depth);
  actualLatency = depth;
  if (originalLatency == 0) originalLatency = depth;
  lowerLatency = lowerLatency == 0 ? depth : std::min(lowerLatency, depth);
  upperLatency = std::max(upperLatency, depth);
  adjustLatency = false;
  runningAverage = runningAverage == 0 ? depth : (runningAverage * 31 + depth) / 32;
  skewReference = runningAverage;
  preBufferActive = depth < 2;
  lastReceive = receiveTimestamp;
  return depth;
}

int64_t ReceiveChannelRuntime::readerPopRun(float* out, int64_t count) noexcept {
  const int64_t w = writtenFrames_.load(std::memory_order_acquire);
  const int64_t r = readerPosition(w);
  const int64_t n = std::clamp<int64_t>(w - r, 0, count);
  if (n == 0) return 0;
  for (int64_t done = 0; done < n;) {
    const int64_t run = native::SamplePageTable::runFrames(r + done, n - done);
    std::copy_n(audioBuffer_.readable(0, r + done), run, out + done);
    done += run;
  }
  readFrames_.store(r + n, std::memory_order_release);
  return n;
}

int64_t ReceiveChannelRuntime::readerTrim(int64_t limit) noexcept {
  const int64_t w = writtenFrames_.load(std::memory_order_acquire);
  const int64_t r = readerPosition(w);
  const int64_t keep = std::clamp<int64_t>(limit, 0, kAudioBufferFrames);
  if (w - r <= keep) return 0;
  readFrames_.store(w - keep, std::memory_order_release);
  return w - r - keep;
}

int64_t ReceiveChannelRuntime::readerSkip(int64_t frames) noexcept {
  const int64_t w = writtenFrames_.load(std::memory_order_acquire);
  const int64_t r = readerPosition(w);
  const int64_t n = std::clamp<int64_t>(frames, 0, w - r);
  if (n > 0) readFrames_.store(r + n, std::memory_order_release);
  return n;
}

ReceiveSourceRuntime::ReceiveSourceRuntime(uint32_t stream, int64_t channels, int64_t ringBlocks,
                                           int64_t playoutFrames, double now, int64_t blockFrames)
    : streamID(stream),
      channelCount(std::clamp<int64_t>(channels, 1, kMaxChannels)),
      ringBlockCount(std::clamp<int64_t>(ringBlocks, kMinRingBlocks, kMaxRingBlocks)),
      playoutFrameCapacity(std::clamp<int64_t>(playoutFrames, kMinPlayoutFrames, kMaxPlayoutFrames)),
      ringBlockFrames(std::clamp<int64_t>(blockFrames, 1, kRingBlockFrames)),
      ring(std::max<int64_t>(ringBlockCount, 2), channelCount, ringBlockFrames),
      playout(channelCount, playoutFrameCapacity),
      lastSamples(static_cast<size_t>(channelCount), 0.0f),
      lastSampleValid(static_cast<size_t>(channelCount), 0),
      tailSamples(static_cast<size_t>(channelCount * kTailFrames), 0.0f),
      tailValid(static_cast<size_t>(channelCount), 0),
      concealFrames(static_cast<size_t>(channelCount), 0),
      transitionHoldFrames(static_cast<size_t>(channelCount), 0),
      tailMergeFramesRemaining(static_cast<size_t>(channelCount), 0),
      voiceReceivePreviousSamples(static_cast<size_t>(channelCount), 0.0f),
      lastPlaybackDrainCreditTime(now) {
  receiveChannels.reserve(static_cast<size_t>(channelCount));
  for (int64_t i = 0; i < channelCount; ++i) receiveChannels.push_back(std::make_unique<ReceiveChannelRuntime>(i));
}

void ReceiveSourceRuntime::postRenderRequest(uint32_t kinds) {
  renderResetRequests.fetch_or(kinds, std::memory_order_relaxed);
  renderResetGeneration.fetch_add(1, std::memory_order_release);
}

void ReceiveSourceRuntime::applyRenderRequests() {
  const uint64_t generation = renderResetGeneration.load(std::memory_order_acquire);
  if (generation == renderAppliedGeneration_) return;
  renderAppliedGeneration_ = generation;
  const uint32_t kinds = renderResetRequests.exchange(0, std::memory_order_acquire);
  if (kinds & kResetPlayoutState) {
    currentBlock = nullptr;
    currentFrame = 0;
    readPosition = 0;
    tailFrameCount = 0;
    std::fill(lastSamples.begin(), lastSamples.end(), 0.0f);
    std::fill(lastSampleValid.begin(), lastSampleValid.end(), 0);
    std::fill(tailValid.begin(), tailValid.end(), 0);
    std::fill(concealFrames.begin(), concealFrames.end(), 0);
    std::fill(transitionHoldFrames.begin(), transitionHoldFrames.end(), 0);
    std::fill(tailMergeFramesRemaining.begin(), tailMergeFramesRemaining.end(), 0);
  }
  if (kinds & kZeroTails) std::fill(tailSamples.begin(), tailSamples.end(), 0.0f);
  if (kinds & kSyncSwitched) {
    // Hold the last played value of every slot that has one, so the switch
    // does not click.
    const int64_t hold = std::max<int64_t>(requestedTransitionHoldFrames.get(), kRingBlockFrames);
    for (int64_t i = 0; i < channelCount; ++i) {
      const auto s = static_cast<size_t>(i);
      if (!lastSampleValid[s]) {
        if (!tailValid[s] || tailFrameCount <= 0) continue;
        lastSamples[s] = tailSamples[static_cast<size_t>(i * kTailFrames + tailFrameCount - 1)];
        lastSampleValid[s] = 1;
        hasLastSamplesAtomic.store(true, std::memory_order_release);
      }
      transitionHoldFrames[s] = std::max(transitionHoldFrames[s], hold);
    }
    std::fill(tailMergeFramesRemaining.begin(), tailMergeFramesRemaining.end(), 0);
    std::fill(tailValid.begin(), tailValid.end(), 0);
    std::fill(concealFrames.begin(), concealFrames.end(), 0);
  }
  if (kinds & kSoftRetarget) {
    std::fill(tailMergeFramesRemaining.begin(), tailMergeFramesRemaining.end(), 0);
    std::fill(tailValid.begin(), tailValid.end(), 0);
    std::fill(concealFrames.begin(), concealFrames.end(), 0);
    std::fill(transitionHoldFrames.begin(), transitionHoldFrames.end(), 0);
  }
  if (kinds & (kResetPlayoutState | kResetDrift | kSyncSwitched | kSoftRetarget)) {
    pendingEpochShiftFrames.store(0, std::memory_order_relaxed);
    // A change the buffer had yet to make: the measure starts over at the
    // target it finds.
    playout.readerDropPendingSplices();
    // The clocks are as they were: the next call takes their estimate again
    // at once, rather than learning it anew.
    asrcIntegralPpm = 0;
    asrcDriftEma = 0;
    playbackTrimPpm = 0;
    driftLocked = false;
    oneClockRead = false;
    smoothedPlaybackRatio = 1.0;
    cushionWindow = {};
    followedTargetBlocks = 0;
  }
  if (kinds & kResetPlayoutState) {
    floorArrivalSpreadFrames = -1;
    floorWindowsSeen = 0;
    floorLongestCallFrames = 0;
    floorHeldOneClock = false;
    floorHeldFrames = 0;
  }
  if (kinds & (kResetPlayoutState | kResetDrift)) cachedASRCRegimeTier.store(1, std::memory_order_relaxed);
  if (kinds & kRestartCushion) {
    cushionWindow = {};
    followedTargetBlocks = 0;
  }
}

void ReceiveSourceRuntime::resetPlayoutLocked(double now) {
  prebufferingFlag.store(1, std::memory_order_release);
  fillHoldFlag.store(1, std::memory_order_release);
  playoutEpochActive = false;
  playoutEpochBaseCarry = epochSourceRate = epochSourceFrames = epochCandidateCarry = 0;
  std::fill(voiceReceivePreviousSamples.begin(), voiceReceivePreviousSamples.end(), 0.0f);
  ring.reset();
  playout.reset();
  hasLastSamplesAtomic.store(false, std::memory_order_release);
  adaptiveLatencyBlocks = latencyCleanTicks = autoLatencyBaselineBlocks = adaptiveLatencyBackstopBlocks = 0;
  lastBadNetworkEventAt.reset();
  lastLatencyIncreaseAt.reset();
  lastLatencyDecreaseAt.reset();
  wantedLessSince.reset();
  lastLatencyDecreaseWasTestPoint = false;
  pendingBadNetworkEvents = 0;
  latencyPrebufferRequested = externalPrebuffering = true;
  deepRetargetPending = false;
  actualLatencyBlocks = configuredReceiveTargetBlocks;
  lowerLatencyBlocks = upperLatencyBlocks = configuredReceiveTargetBlocks;
  maxBufferLengthBlocks = 0;
  bufferLengthHistory.clear();
  playbackDrainCreditBlocks = 0;
  lastPlaybackDrainCreditTime = now;
  for (auto& c : receiveChannels) {
    c->discardBuffered();
    c->runningAverage = c->skewReference = 0;
    c->skewAdjustingFlag.store(0, std::memory_order_relaxed);
  }
}

void ReceiveSourceRuntime::resetPlayout(double now) {
  resetPlayoutLocked(now);
  postRenderRequest(kResetPlayoutState);
}

void ReceiveSourceRuntime::restartCushion() {
  // The windows from before the pause met another phase of the writer
  // against the reader: beside the ones after it they read as a step, and
  // a step inside the deadband read as a slope took a rate the clocks do
  // not have (70 to 230 ppm off for 16 s after an output restart on one
  // clock). What the correction learnt of the clocks is still theirs and
  // stays.
  postRenderRequest(kRestartCushion);
}

void ReceiveSourceRuntime::resetAll(double now) {
  resetPlayoutLocked(now);
  syncEnabled = true;
  configuredReceiveTargetBlocks = originalLatencyBlocks = 2;
  actualLatencyBlocks = 2;
  lowerLatencyBlocks = upperLatencyBlocks = 2;
  maxBufferLengthBlocks = 0;
  realtimePlaybackTargetBlocks = 2;
  receiveBlockFrames = 1;
  for (auto& c : receiveChannels) c->reset();
  postRenderRequest(kResetPlayoutState | kZeroTails);
}

void ReceiveSourceRuntime::setSyncEnabled(bool enabled) {
  if (syncEnabled.get() == enabled) return;
  if (!enabled) flushQueuedBlocksToChannels(receiveBlockFrames.get());
  requestedTransitionHoldFrames = receiveBlockFrames.get();
  syncEnabled = enabled;
  postRenderRequest(kSyncSwitched);
}

void ReceiveSourceRuntime::setReceiveChannels(const ReceiveChannelMask& slots) {
  receiveChannels_1_64 = slots.low;
  receiveChannels_65_128 = slots.high;
}

void ReceiveSourceRuntime::flushQueuedBlocksToChannels(int64_t maxBlocks) {
  // currentBlock belongs to the render; what is still queued is the ring.
  // The drain writes a synchronised source's playout only, so its channel
  // rings take first the audio the playout holds unplayed: the unsynchronised
  // render goes on from where the synchronised one was.
  const int64_t readable = ring.readableCount();
  const int64_t start = playout.unreadStart();
  // A playout that holds the stream at another rate than the playback
  // rate hands nothing over: its audio would play at the wrong pitch, and
  // converting it here, under the lock, would allocate. The channels fill
  // again from what arrives.
  const int64_t unplayed = ringRate() != playoutSampleRate.get()
                               ? 0
                               : std::clamp<int64_t>(playout.writeFrame() - start, 0,
                                                     ReceiveChannelRuntime::kAudioBufferFrames);
  if (readable == 0 && unplayed == 0) return;
  for (auto& c : receiveChannels) c->discardBuffered();
  const ReceiveChannelMask routed = receiveChannelMask();
  if (unplayed > 0) {
    std::array<float, ContinuousPlayoutBuffer::kPageFrames> chunk{};
    routed.forEach([&](int64_t slot) {
      if (slot >= channelCount || slot >= playout.channelCount()) return;
      auto& c = *receiveChannels[static_cast<size_t>(slot)];
      for (int64_t done = 0; done < unplayed;) {
        const int64_t n = std::min<int64_t>(static_cast<int64_t>(chunk.size()), unplayed - done);
        playout.copyPositions(slot, start + done, chunk.data(), n);
        c.appendSamples(chunk.data(), n);
        done += n;
      }
    });
  }
  const int64_t take = std::min(readable, std::max<int64_t>(maxBlocks, 1));
  for (int64_t k = 0; k < take; ++k) {
    const auto& block = ring.block((ring.readIndex() + k) % ring.capacity());
    if (block.frameCount <= 0) continue;
    routed.forEach([&](int64_t slot) {
      if (slot < channelCount) {
        auto& c = *receiveChannels[static_cast<size_t>(slot)];
        c.appendBlock(block, block.frameCount, c.actualLatency);
      }
    });
  }
}

void ReceiveSourceRuntime::recordBufferLength(int64_t blocks) {
  const int64_t v = std::max<int64_t>(blocks, 0);
  bufferLengthHistory.append(v);
  if (lowerLatencyBlocks == 0 || lowerLatencyBlocks > v) lowerLatencyBlocks = v;
  upperLatencyBlocks = std::max(upperLatencyBlocks, v);
  maxBufferLengthBlocks = std::max(maxBufferLengthBlocks, v);
}

void ReceiveSourceRuntime::accruePlaybackDrainCredit(double now, double blockSeconds) {
  double elapsed = now - lastPlaybackDrainCreditTime;
  if (!(elapsed > 0)) elapsed = 0;
  lastPlaybackDrainCreditTime = now;
  const double cap = static_cast<double>(std::clamp<int64_t>(std::max<int64_t>(realtimePlaybackTargetBlocks, 1) + 2, 4, 8));
  if (blockSeconds > 0 && elapsed > 0) {
    playbackDrainCreditBlocks = std::min(playbackDrainCreditBlocks + elapsed / blockSeconds, cap);
  } else {
    playbackDrainCreditBlocks = std::min(playbackDrainCreditBlocks, cap);
  }
}

void ReceiveSourceRuntime::grantDrainCredit(int64_t blocks, double now) {
  accruePlaybackDrainCredit(now, 0);
  const int64_t cap = std::clamp<int64_t>(std::max<int64_t>(realtimePlaybackTargetBlocks, 1) + 2, 4, 8);
  playbackDrainCreditBlocks =
      std::max(playbackDrainCreditBlocks, static_cast<double>(std::min(std::max<int64_t>(blocks, 0), cap)));
}

void ReceiveSourceRuntime::convertPlayoutRate(int64_t rate, double now) {
  const int64_t next = std::max<int64_t>(rate, 1);
  if (next == playoutSampleRate.get()) return;
  // The audio in the ring is at the rate it was written at. One the new
  // playback rate can read through one filter stays as it is: only the
  // filter changes (the drain asks for it), not a frame of audio.
  const int64_t old = ringRate();
  if (old == next || (syncEnabled.get() && native::BandLimitedReader::fits(old, next))) {
    ringSampleRate = old;
    playoutSampleRate = next;
    return;
  }
  const int64_t buffered = std::max<int64_t>(playout.writeFrame() - playout.readFrameWhole(), 0);
  if (old >= 1 && buffered >= 1) {
    const int64_t n = std::min<int64_t>(
        playout.capacityFrames() - 1,
        std::llround(static_cast<double>(next) * static_cast<double>(buffered) / static_cast<double>(old)));
    std::unique_ptr<VResampler> converter;
    if (n >= 1) {
      const int64_t input = std::max<int64_t>(buffered, 256);
      converter = VResampler::create(old, next, input, ResamplingMathPolicy::resamplerOutputCapacity(input, old, next),
                                     VResampler::kOneShotRecipe);
    }
    if (!converter) {
      resetPlayout(now);
    } else {
      const std::vector<float> pad(256, 0.0f);
      playout.convertContents(
          n, [](int64_t) { return true; },
          [&](int64_t, const float* in, int64_t count, float* out, int64_t capacity) {
            return converter->convertOneShot(std::span<const float>(in, static_cast<size_t>(count)), count,
                                             std::span<float>(out, static_cast<size_t>(capacity)), capacity, n, pad);
          });
    }
  }
  playoutSampleRate = next;
  if (ringSampleRate.get() >= 1) ringSampleRate = next;
}

int64_t ReceiveSourceRuntime::playoutBlockFrames() const {
  const double seconds = blockPlayoutSeconds;
  if (seconds > 0) return std::max<int64_t>(std::llround(seconds * static_cast<double>(ringRate())), 1);
  return std::max<int64_t>(receiveBlockFrames, 1);
}

int64_t ReceiveSourceRuntime::setRealtimePlaybackTarget(int64_t blocks, int64_t blockFrames) {
  receiveBlockFrames = std::max<int64_t>(blockFrames, 1);
  const int64_t fpb = playoutBlockFrames();
  realtimePlaybackTargetBlocks =
      blocks < 1 ? 1 : std::min(std::max<int64_t>(playoutFrameCapacity / fpb - 2, 1), blocks);
  return fpb;
}

int64_t ReceiveSourceRuntime::bufferedPlayoutBlocks() const {
  const int64_t f = std::max<int64_t>(playout.writeFrame() - playout.readFrameWhole(), 0);
  return f / playoutBlockFrames();
}

int64_t ReceiveSourceRuntime::unsyncedBufferedBlocks(int64_t blockFrames) const {
  std::optional<int64_t> least;
  receiveChannelMask().forEach([&](int64_t slot) {
    if (slot >= channelCount) return;
    const int64_t f = receiveChannels[static_cast<size_t>(slot)]->unsyncedBufferedFrames();
    least = least ? std::min(*least, f) : f;
  });
  return least ? *least / std::max<int64_t>(blockFrames, 1) : 0;
}

void ReceiveSourceRuntime::updatePrebuffering(bool externalFilling, int64_t pending, double now) {
  externalPrebuffering = externalFilling;
  recordBufferLength(pending);
  const int64_t a = actualLatencyBlocks;
  const int64_t entry = std::max<int64_t>(a, 1);
  const int64_t exit = syncEnabled ? entry : entry + std::min<int64_t>(std::max<int64_t>(a, 2), 4);
  const bool requestedBefore = latencyPrebufferRequested;
  bool available = bufferedPlayoutBlocks() > 0 || hasLastSamplesAtomic.load(std::memory_order_acquire);
  if (!available && !syncEnabled) available = unsyncedBufferedBlocks(receiveBlockFrames) > 0;
  if (!latencyPrebufferRequested && pending < entry && !available) {
    latencyPrebufferRequested = true;
    playbackDrainCreditBlocks = 0;
    lastPlaybackDrainCreditTime = now;
  }
  if (!latencyPrebufferRequested || pending < 1) {
    fillFirstArrivalAt.reset();
  } else if (!fillFirstArrivalAt) {
    fillFirstArrivalAt = now;
  }
  const bool filling = latencyPrebufferRequested;
  if (latencyPrebufferRequested && available && !deepRetargetPending) {
    latencyPrebufferRequested = false;
    if (requestedBefore) grantDrainCredit(4, now);
  }
  if (latencyPrebufferRequested && pending >= exit) {
    latencyPrebufferRequested = false;
    deepRetargetPending = false;
    if (requestedBefore) grantDrainCredit(4, now);
  }
  if (filling && !latencyPrebufferRequested) {
    if (!syncEnabled) skipLateFillExcess(entry, exit, pending, now);
    fillFirstArrivalAt.reset();
  }
  // A first fill is held whole (see fillHoldFlag); an unsynchronised one
  // waits in the queue, as it always did, unless a switch from synchronised
  // playout handed its channels what the fill had moved on.
  if (fillHoldFlag.load(std::memory_order_relaxed) != 0 && pending >= entry) {
    fillHoldFlag.store(0, std::memory_order_release);
  }
  int64_t flag = 0;
  if (fillHoldFlag.load(std::memory_order_relaxed) != 0) {
    flag = 1;
  } else if (externalFilling) {
    flag = !available ? 1 : (deepRetargetPending ? 1 : 0);
  } else {
    flag = (latencyPrebufferRequested && !available && pending < exit) ? 1 : (deepRetargetPending ? 1 : 0);
  }
  prebufferingFlag.store(flag, std::memory_order_release);
}

void ReceiveSourceRuntime::skipLateFillExcess(int64_t entry, int64_t exit, int64_t pending, double now) {
  // An unsynchronised source plays at the delay its fill ends with: nothing
  // steers it later. Under jitter the fill's last block may be late, and by
  // the time the count reaches the exit the blocks after it came too: the
  // whole route played a block later for good (960 frames against 840 at
  // 2.5 ms, on two relay seeds of five). Counted from its first block's
  // arrival, a fill that arrives on time reaches its exit after exit - 1
  // block times; what it holds beyond the exit for each block time it ended
  // later is skipped. Arrivals in bursts (several blocks a device period)
  // end a fill early, never late, and a first block that was itself late
  // only makes the fill look earlier: neither skips anything.
  const double bs = blockPlayoutSeconds.get();
  if (!fillFirstArrivalAt || !(bs > 0)) return;
  const double late = now - (*fillFirstArrivalAt + static_cast<double>(exit - 1) * bs);
  // The blocks after the late one often come within the same device
  // period, after the count reached the exit: the skip waits for the
  // render's next call. It never leaves less than the target's blocks (a
  // fill that was late because the sender sent fewer), and never more than
  // the headroom an unsynchronised exit adds.
  const auto blocks = std::min<int64_t>({static_cast<int64_t>(std::floor(late / bs + 1e-6)), exit - entry, pending - entry});
  if (blocks >= 1) pendingStartSkipFrames.store(blocks * receiveBlockFrames.get(), std::memory_order_release);
}

void ReceiveSourceRuntime::carryOverLatencyState(const ReceiveSourceRuntime& old) {
  configuredReceiveTargetBlocks = old.configuredReceiveTargetBlocks;
  originalLatencyBlocks = old.originalLatencyBlocks;
  actualLatencyBlocks = old.actualLatencyBlocks.get();
  lowerLatencyBlocks = old.lowerLatencyBlocks;
  upperLatencyBlocks = old.upperLatencyBlocks;
  latencyAdjustmentEnabled = old.latencyAdjustmentEnabled;
  targetAutomatic = old.targetAutomatic.get();
  adaptiveLatencyBlocks = old.adaptiveLatencyBlocks;
  latencyCleanTicks = old.latencyCleanTicks;
  autoLatencyBaselineBlocks = old.autoLatencyBaselineBlocks;
  adaptiveLatencyBackstopBlocks = old.adaptiveLatencyBackstopBlocks;
  lastBadNetworkEventAt = old.lastBadNetworkEventAt;
  lastLatencyIncreaseAt = old.lastLatencyIncreaseAt;
  lastLatencyDecreaseAt = old.lastLatencyDecreaseAt;
  wantedLessSince = old.wantedLessSince;
  lastLatencyDecreaseWasTestPoint = old.lastLatencyDecreaseWasTestPoint;
  pendingBadNetworkEvents = old.pendingBadNetworkEvents;
  latencyPrebufferRequested = old.latencyPrebufferRequested;
  deepRetargetPending = old.deepRetargetPending;
  receiveBlockFrames = old.receiveBlockFrames.get();
  realtimePlaybackTargetBlocks = old.realtimePlaybackTargetBlocks.get();
  bufferLengthHistory = old.bufferLengthHistory;
  // The new source has no render yet: its drift state is set directly.
  smoothedPlaybackRatio = old.smoothedPlaybackRatio.get();
  asrcIntegralPpm = old.asrcIntegralPpm.get();
  asrcDriftEma = old.asrcDriftEma.get();
  playbackTrimPpm = old.playbackTrimPpm.get();
  driftLocked = old.driftLocked;
  oneClockRead = old.oneClockRead;
  senderClockPpm = old.senderClockPpm.get();
  senderClockErrorPpm = old.senderClockErrorPpm.get();
  senderClockLeanPpm = old.senderClockLeanPpm.get();
  senderClockRecentPpm = old.senderClockRecentPpm.get();
  senderClockSpanSeconds = old.senderClockSpanSeconds.get();
  senderClockValid = old.senderClockValid.get();
  senderClockExact = old.senderClockExact.get();
  floorTargetFrames = old.floorTargetFrames.get();
  floorSettingFrames = old.floorSettingFrames.get();
  floorOnOneClockOnly = old.floorOnOneClockOnly.get();
  appliedFloorSlackFrames = old.appliedFloorSlackFrames.get();
  floorArrivalSpreadFrames = old.floorArrivalSpreadFrames.get();
  for (size_t i = 0; i < floorWindowRanges.size(); ++i) floorWindowRanges[i] = old.floorWindowRanges[i].get();
  floorWindowsSeen = old.floorWindowsSeen.get();
  floorLongestCallFrames = old.floorLongestCallFrames.get();
  floorHeldOneClock = old.floorHeldOneClock.get();
  floorHeldFrames = old.floorHeldFrames.get();
  arrivalHoleFrames = old.arrivalHoleFrames.get();
}

void ReceiveSourceRuntime::applyLatencyTarget(int64_t target, int64_t blockFrames, bool adaptive, bool setByDevice) {
  const int64_t t = std::max<int64_t>(target, 1);
  targetSetByDevice = setByDevice && !adaptive;
  latencyAdjustmentEnabled = adaptive;
  targetAutomatic = adaptive;
  const int64_t old = configuredReceiveTargetBlocks;
  configuredReceiveTargetBlocks = t;
  receiveBlockFrames = std::max<int64_t>(blockFrames, 1);
  if (t != old) originalLatencyBlocks = t;
  auto clearController = [&] {
    lastBadNetworkEventAt.reset();
    lastLatencyIncreaseAt.reset();
    lastLatencyDecreaseAt.reset();
    wantedLessSince.reset();
    lastLatencyDecreaseWasTestPoint = false;
    pendingBadNetworkEvents = 0;
  };
  if (adaptive && t != old && old >= 1) {
    // An automatic buffer's base is the least the playout holds, which a
    // device period changes: the target the arrivals set stays where it
    // is, and nothing is refilled or reset for it.
    adaptiveLatencyBlocks = std::max<int64_t>(old + adaptiveLatencyBlocks - t, 0);
  } else if (old < t && setByDevice && old >= 1) {
    // A graph that lengthened its period: the playout still holds what it
    // did, and the render takes the rise as a shortfall it waits for
    // (followTarget). Refilled, the playout stopped for the rise while the
    // render ran dry: 27 ms of every channel concealed at 1024 to 2048.
  } else if (old < t) {
    latencyPrebufferRequested = true;
    latencyCleanTicks = 0;
    autoLatencyBaselineBlocks = std::min(adaptiveLatencyBlocks, autoLatencyBaselineBlocks);
    deepRetargetPending = true;
  } else if (t < old) {
    adaptiveLatencyBlocks = latencyCleanTicks = autoLatencyBaselineBlocks = 0;
    clearController();
    latencyPrebufferRequested = true;
    deepRetargetPending = false;
  }
  int64_t extra = adaptiveLatencyBlocks;
  if (!adaptive) {
    adaptiveLatencyBlocks = autoLatencyBaselineBlocks = 0;
    clearController();
    extra = 0;
  }
  const int64_t actual = std::clamp<int64_t>(t + extra, 0, kMaxAdaptiveExtraBlocks);
  actualLatencyBlocks = actual;
  lowerLatencyBlocks = lowerLatencyBlocks == 0 ? actual : std::min(lowerLatencyBlocks, actual);
  upperLatencyBlocks = std::max(actual, upperLatencyBlocks);
}

void ReceiveSourceRuntime::noteBadNetworkEvent(double now) {
  if (lastLatencyDecreaseAt && lastLatencyDecreaseWasTestPoint && now - *lastLatencyDecreaseAt <= 2.0) {
    autoLatencyBaselineBlocks = std::max(autoLatencyBaselineBlocks, adaptiveLatencyBlocks);
  }
  lastBadNetworkEventAt = now;
  pendingBadNetworkEvents += 1;
}


// ---- Render side.

bool ReceiveSourceRuntime::isRenderable() noexcept {
  if (syncEnabled.get() && playout.readNominalStep() != ringReadStep()) {
    // The ring holds audio at another rate than its filter is made for:
    // not read until the filter for it (offered off the realtime threads)
    // is taken up, rather than read at a wrong pitch.
    playout.readerTakeOfferedFilter();
    if (playout.readNominalStep() != ringReadStep()) return false;
  }
  if (fillHoldFlag.load(std::memory_order_acquire) != 0) {
    // A held fill is not read, but the reader takes up a reset: until it
    // has, the fill counts against its old position and never comes whole
    // (a source reset after it had played stayed silent).
    playout.readerSyncGeneration();
    playout.readerApplyPendingDrop();
    return false;
  }
  if (prebufferingFlag.load(std::memory_order_acquire) == 0) return true;
  playout.readerSyncGeneration();
  playout.readerApplyPendingDrop();
  if (playout.writeFrame() - static_cast<int64_t>(std::floor(playout.readFrame())) > 0) return true;
  return hasLastSamplesAtomic.load(std::memory_order_acquire);
}

void ReceiveSourceRuntime::sampleCushion(int64_t targetBlocks, int64_t frames) noexcept {
  // The cushion: frames from the read position to the written frontier,
  // plus the queued sequences ready to follow it. Taken here, at the start
  // of every call, it is read at one phase of the device cycle: the reader
  // has just moved by a whole period, not part of one. Sampled at arrivals
  // it carried where the render happened to be in its period, and periods
  // that beat against the packets (256 against 240 frames) swung the ratio
  // by 1000 ppm at equal clocks.
  playout.readerSyncGeneration();
  followTarget(targetBlocks);
  applyFloorSlack(frames);
  double ahead = static_cast<double>(playout.writeFrame() + cachedArrivingQueuedFrames.get()) - playout.courseFrame();
  CushionWindow& w = cushionWindow;
  // A dry run the late audio ends: the reader waited at the frontier, and
  // once the audio it waited for is in, the frames ahead lie that much over
  // what the calls met before, where a sender's lost cycle leaves them as
  // they were. That wait is skipped at the first call that shows it, next
  // to the gap: left to the first window's settling a quarter second on, a
  // stall of 15 ms at 1024-frame periods was two edits heard, the gap and
  // the skip, each spoiling its own 100 ms. Told from what the ring holds
  // written, not from the count that runs on past sequences still on their
  // way: with holes open, that count showed the wait while the reader was
  // short still, and skipping it there ran the reader into the hole again.
  const double written = static_cast<double>(playout.writeFrame()) - playout.courseFrame();
  if (w.closed == 0 && w.dryWaitedFrames > 0 && w.aheadLowBeforeDry && syncEnabled.get() &&
      written - static_cast<double>(w.dryWaitedFrames) >= *w.aheadLowBeforeDry) {
    playout.requestDrop(w.dryWaitedFrames);
    ahead -= static_cast<double>(w.dryWaitedFrames);
    w.dryWaitedFrames = 0;
    w.placed = true;
  }
  // At the smallest setting the target's whole blocks hold more than a
  // clean link needs (a block and a half of 2.5 ms against 128-frame
  // periods on one clock): the slack counts as held.
  const double cushion =
      std::max(ahead + static_cast<double>(appliedFloorSlackFrames.get()), 0.0) /
          static_cast<double>(playoutBlockFrames()) +
      cushionWindow.waitedBlocks;
  // Between calls the cushion still moves, by as much as the network's
  // jitter (datagrams a few periods late, reordered ones early) and by up to
  // a block as whole blocks land at another phase of the device cycle each
  // call. Neither is drift. Lateness and reordering only ever take audio
  // away from the cushion the stream has when everything is on time: the
  // highest of a window of a quarter second is that. Which phases a window
  // meets is another matter: with the periods of 1024 and 2048 frames a
  // graph hands out, blocks and periods run through their phases against
  // each other only every 15 periods (a third of a second and more), so
  // each window's highest differed from the last by up to a block and, on
  // the highest of one or two windows, the ratio swung by up to 150 ppm at
  // equal clocks. Steered is the mean of the highest of the last eight
  // windows: two seconds, many of those cycles, and no lag that a falling
  // cushion meets and a rising one does not (the highest of the eight
  // would be stale by two seconds while the reader catches up, and the
  // correction overshot a drift by a third). Held at the target while the
  // target lay anywhere inside a window's range, the integral kept whatever
  // it had gathered on the way in (500 ppm after a gap) and the reader ran
  // fast until it concealed.
  w.high = w.frames == 0 ? cushion : std::max(w.high, cushion);
  w.aheadLow = w.frames == 0 ? ahead : std::min(w.aheadLow, ahead);
  w.aheadHigh = w.frames == 0 ? ahead : std::max(w.aheadHigh, ahead);
  w.aheadNow = ahead;
  w.longestCallFrames = std::max(w.longestCallFrames, frames);
  w.frames += std::max<int64_t>(frames, 1);
  const auto windowFrames = static_cast<int64_t>(kCushionWindowSeconds * static_cast<double>(playoutSampleRate.get()));
  if (w.frames >= windowFrames) {
    // Not from the first window after a start or restart: it holds what
    // settling the start moved (a gap written in, a skip taken).
    //
    // The frames ahead count every sequence up to the most advanced one,
    // whole or not, and datagrams that overtake one another carry that
    // count past holes still on their way: under +-20 ms of variation the
    // floor of one clock, holding only the range at the calls, concealed
    // a block every few seconds. What the reader can play lies that far
    // under the count at worst.
    if (w.closed > 0) {
      const auto range = static_cast<int64_t>(std::ceil(w.aheadHigh - w.aheadLow));
      floorArrivalSpreadFrames = nextArrivalSpread(range + arrivalHoleFrames.get());
    }
    w.closedAheadLow = w.aheadLow;
    w.dryWaitedFrames = 0;
    w.closedHigh[static_cast<size_t>(w.closed % kCushionWindows)] = w.high;
    w.recentHigh[static_cast<size_t>(w.closed % kRecentWindows)] = w.high;
    w.closed += 1;
    w.frames = 0;
    // Settled once on the first window, so that a start plays at its
    // target from a quarter second on, and once more when all eight have
    // been seen, for what the phases the first one missed hold.
    if (w.closed >= 2 && !settleStep(targetBlocks)) settleEnvelopeStep(targetBlocks);
    if (w.closed == 1 && w.afterDryRun) settleDryRunShortfall(targetBlocks);
    if (w.closed == 1 || w.closed == kCushionWindows) settleCushion(targetBlocks);
  }
  // Until a first window has closed the cushion is not known: the
  // correction waits (the playout has just started, been reset or run dry).
  if (w.closed == 0) {
    cachedPendingDepthBlocks = static_cast<double>(targetBlocks);
    return;
  }
  // Under load a sender's audio comes on time in some windows and about a
  // block late in the others, in runs of seconds. With most of the eight
  // late, the mean lay a tenth of a block past the deadband and the ratio
  // answered at 20 to 400 ppm for a second, 1 % of the time in two
  // programs at 128 channels and 2.5 ms; the cushion had not shrunk, the
  // audio was late. A window within the last four seconds that held the
  // cushion inside the deadband says so: the shortfall is read at the
  // deadband's edge, where nothing moves. Audio that stays late, and a
  // cushion that drifts or steps down, leave no such window for long.
  const double deadband = cushionDeadbandBlocks();
  const double edge = static_cast<double>(targetBlocks) - deadband;
  double steered = w.mean(deadband);
  if (steered < edge) {
    const auto n = static_cast<size_t>(std::min<int64_t>(w.closed, kRecentWindows));
    const double recent = *std::max_element(w.recentHigh.begin(), w.recentHigh.begin() + static_cast<std::ptrdiff_t>(n));
    if (recent >= edge) steered = edge;
  }
  cachedPendingDepthBlocks = steered;
}

double ReceiveSourceRuntime::CushionWindow::mean(double spread) const noexcept {
  const auto n = static_cast<size_t>(std::min<int64_t>(closed, kCushionWindows));
  if (n == 0) return 0.0;
  // A window that met audio early reads above the others by as much as the
  // audio came early (a period of 2048 frames: four 10 ms blocks), and two
  // of them in the eight steered a cushion that never moved at up to 740
  // ppm for two seconds. Phases and drift keep the windows within the
  // deadband of their median: what lies beyond it counts as that far.
  std::array<double, kCushionWindows> sorted{};
  for (size_t i = 0; i < n; ++i) {
    size_t j = i;
    for (; j > 0 && sorted[j - 1] > closedHigh[i]; --j) sorted[j] = sorted[j - 1];
    sorted[j] = closedHigh[i];
  }
  const double median = n % 2 == 1 ? sorted[n / 2] : (sorted[n / 2 - 1] + sorted[n / 2]) / 2;
  double sum = 0;
  for (size_t i = 0; i < n; ++i) sum += std::min(closedHigh[i], median + spread);
  return sum / static_cast<double>(n);
}

void ReceiveSourceRuntime::CushionWindow::lower(double blocks, int64_t lastClosed) noexcept {
  settledAtClose = closed;
  high -= blocks;
  const int64_t n = std::min<int64_t>({closed, kCushionWindows, lastClosed});
  for (int64_t back = 1; back <= n; ++back) closedHigh[static_cast<size_t>((closed - back) % kCushionWindows)] -= blocks;
  const int64_t recent = std::min<int64_t>({closed, kRecentWindows, lastClosed});
  for (int64_t back = 1; back <= recent; ++back) recentHigh[static_cast<size_t>((closed - back) % kRecentWindows)] -= blocks;
}

void ReceiveSourceRuntime::settleCushion(int64_t targetBlocks) noexcept {
  // A (re)started playout holds what arrived while the drain waited: a
  // sequence gap's wait after a sender resumes, the prebuffer's whole
  // blocks against a period that is not one. Steered away through the
  // ratio, a block too many took 20 s at up to 1700 ppm (the integral
  // gathers while the error lasts and then overshoots); skipped now, as a
  // retarget skips its excess, the correction starts at the target and is
  // left with drift alone. A cushion below the target is left to the
  // correction: nothing can be added. Once the first window has settled the
  // start, what the eighth still finds over the target is skipped only
  // past the deadband: a skip is heard, and the first window's phases
  // leave a fraction of a block over that nothing else would move (a
  // stream rendered at 44.1 kHz clicked 2 s after every start).
  const double excess = cushionWindow.mean(cushionDeadbandBlocks()) - static_cast<double>(targetBlocks);
  // After a floor's change that placed the audio for it, the first window
  // is no start: its phases read a fraction of a block either way, and
  // settled from nothing, each widening of an automatic buffer's floor on
  // one clock (a splice) was followed by a skip of 40 to 230 frames a
  // quarter second later, two edits heard for every moment of lateness.
  const bool fromNothing = cushionWindow.closed == 1 && !cushionWindow.placed;
  const double threshold = fromNothing ? 0.0 : cushionDeadbandBlocks();
  if (excess > threshold) skipCushion(excess, kCushionWindows, targetBlocks);
}

bool ReceiveSourceRuntime::settleStep(int64_t targetBlocks) noexcept {
  // A graph that loses a cycle of this render while the sender's went on
  // leaves a period more in the cushion, for good: a step, no drift. Steered,
  // two programs on one graph played 7 s at up to 3000 ppm (five cents
  // sharp) after each such cycle. Windows in a row say it stays: a
  // window's highest only ever rises above what on-time audio holds when
  // audio came early, and that is gone by the next one. Two say it for a
  // step down. Audio a loaded sender keeps a period late comes on time now
  // and then, and twice in half a second it raised two windows in a row:
  // taken for a step, a block was dropped. A step up is taken from three,
  // the cushion's excess costing nothing heard meanwhile.
  CushionWindow& w = cushionWindow;
  const auto closedAt = [&](int64_t back) { return static_cast<size_t>((w.closed - back) % kCushionWindows); };
  const double deadband = cushionDeadbandBlocks();
  // Waiting for late audio, and taking it back once it came, change what
  // the cushion counts, never the audio: they need no second window to
  // say the step stays, and on the window that shows the step the
  // correction meets neither (its measure is taken after this). Left to
  // the second window, a period of late audio was steered at 40 ppm
  // meanwhile, and 100 ms blocks read 52 dB. A step down is told from
  // noise and drift as below: it lies further from the windows before it
  // than those lay apart and than a drift moves the cushion.
  const double last = w.closedHigh[closedAt(1)];
  if (last - static_cast<double>(targetBlocks) > deadband && w.waitedBlocks > 0) {
    countInCushion(std::min(last - static_cast<double>(targetBlocks), w.waitedBlocks), 1);
    return true;
  }
  if (static_cast<double>(targetBlocks) - last > deadband) {
    const int64_t earlier = std::min<int64_t>(w.closed, kCushionWindows) - 1;
    double lowest = w.closedHigh[closedAt(2)], highest = lowest;
    for (int64_t back = 3; back < 2 + earlier; ++back) {
      lowest = std::min(lowest, w.closedHigh[closedAt(back)]);
      highest = std::max(highest, w.closedHigh[closedAt(back)]);
    }
    const double shortfall = static_cast<double>(targetBlocks) - last;
    if (highest - last > (highest - lowest) + stepDriftBlocks(earlier + 1) && shortfall <= waitableBlocks(targetBlocks)) {
      countInCushion(-shortfall, 1);
      return true;
    }
  }
  const bool up = std::min(w.closedHigh[closedAt(1)], w.closedHigh[closedAt(2)]) -
                      static_cast<double>(targetBlocks) > deadband;
  const int64_t held = w.closed >= 3 && up ? 3 : 2;
  double kept = w.closedHigh[closedAt(1)];
  for (int64_t back = 2; back <= held; ++back) kept = std::min(kept, w.closedHigh[closedAt(back)]);
  const double excess = kept - static_cast<double>(targetBlocks);
  // A cycle lost at the sender leaves a period less, as lasting: steered
  // back, as long at up to 3000 ppm flat. Audio the sender is late with
  // for a while (its threads held up on a loaded machine) leaves both
  // windows as short, and nothing here tells the two apart. A gap written
  // for it before the later blocks (placing them further on) was heard
  // with nothing lost, and the cushion's return was skipped once the late
  // audio came: two clicks. So the shortfall is waited for (skipCushion):
  // counted in from now on, it steers nothing; audio that was only late
  // gives it back as it returns, and audio that is fewer plays that much
  // sooner for good, unless the cushion left would no longer cover the
  // render's calls.
  const double shortfall = std::max(w.closedHigh[closedAt(1)], w.closedHigh[closedAt(2)]) -
                           static_cast<double>(targetBlocks);
  const double step = excess > 0 ? excess : std::min(shortfall, 0.0);
  if (std::abs(step) <= std::max(deadband, levelToleranceBlocks())) return false;
  // Steered, a step of any size leaves the integral what it gathered on
  // the way back (a 256-frame cycle lost against 480-frame blocks: half a
  // block, 52 ppm for good once inside the deadband, where nothing moves
  // it), so every step past the deadband is settled. What tells a step from
  // the phases a window's highest missed and from a drift is how far the
  // windows that hold it moved from the ones before them: by more than
  // those moved among themselves (up to most of a block with 2048-frame
  // periods) and than a drift of kStepDriftPpm moves the cushion over the
  // same time.
  // Without windows before them, as long as a block past the deadband.
  const int64_t before = std::min<int64_t>(w.closed, kCushionWindows) - held;
  double margin = 1.0;
  double moved = std::abs(step);
  if (before > 0) {
    const auto rangeFrom = [&](int64_t first, double& lowest, double& highest) {
      lowest = highest = w.closedHigh[closedAt(first)];
      for (int64_t back = first + 1; back <= held + before; ++back) {
        lowest = std::min(lowest, w.closedHigh[closedAt(back)]);
        highest = std::max(highest, w.closedHigh[closedAt(back)]);
      }
    };
    double lowest = 0, highest = 0;
    rangeFrom(held + 1, lowest, highest);
    // The window the step came in holds part of it: it lies between the
    // windows before and the ones after. Counted among those before, it
    // made their spread as wide as most of the step (a block's step at
    // 2.5 ms read as 0.27 moved against a margin of 1.2), and the step was
    // steered: for a minute, at 20 to 400 ppm.
    if (before >= 2) {
      double earlierLowest = 0, earlierHighest = 0;
      rangeFrom(held + 2, earlierLowest, earlierHighest);
      const double between = w.closedHigh[closedAt(held + 1)];
      if (step > 0 ? between > earlierHighest : between < earlierLowest) {
        lowest = earlierLowest;
        highest = earlierHighest;
      }
    }
    margin = (highest - lowest) + stepDriftBlocks(before + held);
    moved = step > 0 ? kept - highest : highest - std::max(w.closedHigh[closedAt(1)], w.closedHigh[closedAt(2)]);
  } else {
    margin += deadband;
  }
  if (moved <= margin) return false;
  // Only the windows that held it held the step: the ones before it read
  // what the cushion is back to.
  skipCushion(step, held, targetBlocks);
  return true;
}

bool ReceiveSourceRuntime::settleEnvelopeStep(int64_t targetBlocks) noexcept {
  // With periods many blocks long a window's highest depends on which
  // phases of blocks against periods its calls met: at 2048-frame periods
  // and 2.5 ms blocks the highest of quarter-second windows ranged over
  // half a block at one clock. Two windows cannot tell a step from that
  // range until it is twice as large, and a step of a block and a quarter
  // was steered at up to 800 ppm, the integral keeping 200 for good. Three
  // windows or more span every phase those periods run through (0.64 s at
  // most), so the highest of the last four is the cushion's envelope since
  // the step, as the highest of the three before them is before it; the
  // window between, which the step may have come in, counts on neither
  // side. Audio that came early raises one window, not both halves of the
  // four: each must show half the step. Only windows measured alike are
  // compared: a settling moves some of them and not the ones around it,
  // and after a stall the windows it left read as steps down that were
  // counted in as late audio over and over (two programs at 2048-frame
  // periods, 9 to 30 blocks spoiled a second after the stall's own gap).
  // Steps down are left to settleStep, which counts one in on the window
  // that shows it.
  CushionWindow& w = cushionWindow;
  if (w.closed < kCushionWindows || w.closed - w.settledAtClose < kCushionWindows) return false;
  const auto closedAt = [&](int64_t back) {
    return w.closedHigh[static_cast<size_t>((w.closed - back) % kCushionWindows)];
  };
  constexpr int64_t kAfter = 4;
  const double newer = std::max(closedAt(1), closedAt(2));
  const double older = std::max(closedAt(3), closedAt(4));
  double before = closedAt(kAfter + 2), beforeSum = 0;
  for (int64_t back = kAfter + 2; back <= kCushionWindows; ++back) {
    before = std::max(before, closedAt(back));
    beforeSum += closedAt(back);
  }
  const double step = std::max(newer, older) - before;
  if (step <= stepDriftBlocks(kCushionWindows)) return false;
  if ((newer - before) / step < 0.5 || (older - before) / step < 0.5) return false;
  // A step raises every window after it. Audio a loaded sender keeps late
  // that comes on time for a moment raises one window, and twice in two
  // seconds it raised one in each half: a window between them that reads
  // no higher than the ones before belies the step (a block dropped, and
  // the cushion it left steered back at up to 720 ppm).
  double lowestAfter = closedAt(1);
  for (int64_t back = 2; back <= kAfter; ++back) lowestAfter = std::min(lowestAfter, closedAt(back));
  double lowestBefore = closedAt(kAfter + 2);
  for (int64_t back = kAfter + 3; back <= kCushionWindows; ++back) {
    lowestBefore = std::min(lowestBefore, closedAt(back));
  }
  if ((lowestAfter - lowestBefore) / step < 0.5) return false;
  // Where the cushion settles with the step: the windows before it, moved
  // by it. Left just inside the deadband's edge, the next late or early
  // window takes it out and the correction steers it after all: a step
  // that brings the cushion within a quarter of the deadband of its edge
  // is settled too.
  const double beforeMean = beforeSum / static_cast<double>(kCushionWindows - kAfter - 1);
  const double error = beforeMean + step - static_cast<double>(targetBlocks);
  if (error <= std::max(0.75 * cushionDeadbandBlocks(), levelToleranceBlocks())) return false;
  skipCushion(error, kAfter, targetBlocks);
  return true;
}

double ReceiveSourceRuntime::stepDriftBlocks(int64_t windows) const noexcept {
  const double seconds = static_cast<double>(windows) * kCushionWindowSeconds;
  return kStepDriftPpm / 1000000.0 * seconds * static_cast<double>(ringRate()) /
         static_cast<double>(playoutBlockFrames());
}

double ReceiveSourceRuntime::waitableBlocks(int64_t targetBlocks) const noexcept {
  // The cushion left while a shortfall is waited for must still hold the
  // longest call, a block and the deadband beyond it.
  const double covered =
      static_cast<double>(cushionWindow.longestCallFrames + appliedFloorSlackFrames.get()) /
          static_cast<double>(playoutBlockFrames()) +
      1.0 + cushionDeadbandBlocks();
  return static_cast<double>(targetBlocks) - cushionWindow.waitedBlocks - covered;
}

void ReceiveSourceRuntime::countInCushion(double blocks, int64_t windowsHoldingIt) noexcept {
  cushionWindow.waitedBlocks -= blocks;
  cushionWindow.lower(blocks, windowsHoldingIt);
}

void ReceiveSourceRuntime::skipCushion(double blocks, int64_t windowsHoldingIt, int64_t targetBlocks) noexcept {
  const auto blockFrames = static_cast<double>(playoutBlockFrames());
  CushionWindow& w = cushionWindow;
  double waited = 0;
  if (blocks > 0) {
    waited = std::min(blocks, w.waitedBlocks);
  } else if (-blocks <= waitableBlocks(targetBlocks)) {
    waited = blocks;
  }
  w.waitedBlocks -= waited;
  const auto excess = static_cast<int64_t>(std::trunc((blocks - waited) * blockFrames));
  if (excess == 0 && waited == 0) return;
  if (excess > 0) {
    playout.requestDrop(excess);
  } else if (excess < 0) {
    pendingEpochShiftFrames.fetch_add(-excess, std::memory_order_release);
  }
  const double skipped = waited + static_cast<double>(excess) / blockFrames;
  cushionWindow.lower(skipped, windowsHoldingIt);
  // What the trim answered was the step: it goes, and the error's average
  // loses what it held of the step (not on the first window: it waited).
  if (asrcDriftEma * skipped > 0) asrcDriftEma = skipped > 0 ? std::max(0.0, asrcDriftEma - skipped) : std::min(0.0, asrcDriftEma - skipped);
  playbackTrimPpm = 0;
  smoothedPlaybackRatio = 1.0 + asrcIntegralPpm / 1000000.0;
}

void ReceiveSourceRuntime::followTarget(int64_t targetBlocks) noexcept {
  CushionWindow& w = cushionWindow;
  const int64_t before = followedTargetBlocks;
  followedTargetBlocks = targetBlocks;
  // A start or reset fills to the target it finds.
  if (before == 0 || targetBlocks == before) return;
  const int64_t blocks = targetBlocks - before;
  if (syncEnabled.get() && targetAutomatic.get()) {
    // An automatic buffer's change is made at once, on every channel at
    // one frame, by a crossfade from the reader's course into the audio
    // the change further on (a fall) or back (a rise: audio played again).
    // Placed as a gap, a rise concealed 10 to 25 ms of every channel; a
    // fall played out at 250 ppm held the pitch that far off for 40 s a
    // block; skipped outright, a click in every channel.
    w.falling = false;
    playout.requestSplice(-blocks * playoutBlockFrames(), spliceFadeFrames());
    // The cushion is measured from the course the splice leads to
    // (courseFrame): the windows closed so far move with it. So does the
    // range the frames ahead took in this window after a fall: left wide,
    // it read as the arrivals' spread, and the floor held that much more
    // and wrote it in as a gap (10 ms blocks at 1024-frame periods: 96
    // frames of silence, then 127 skipped). A rise widens it as the gap it
    // was placed as did: the floor's room for repairs under bursty loss
    // rests on that for now (3 % lost in runs of up to five, 10 ms packets
    // at 1024-frame periods: 98.3 % of blocks clean with the range moved
    // for rises too, 100 % without).
    if (w.closed > 0) w.lower(-static_cast<double>(blocks), kCushionWindows);
    if (blocks < 0) {
      const auto frames = static_cast<double>(blocks * playoutBlockFrames());
      w.aheadLow += frames;
      w.aheadHigh += frames;
    }
    return;
  }
  // A buffer set by hand changes its target with the device's period: a
  // fall the level's tolerance (half the longest call) mostly covers, played
  // out by the retarget trim where it does not, as channel rings play an
  // automatic buffer's fall.
  if (blocks < 0) {
    w.falling = true;
    return;
  }
  w.falling = false;
  if (!syncEnabled.get()) return;
  // A rise for a longer device period, while the cushion still holds the
  // longest call, a block and the deadband beyond the shortfall: waited
  // for, not played as a gap. The cushion is counted as holding it.
  if (targetSetByDevice.get() && w.closed > 0 && static_cast<double>(blocks) <= waitableBlocks(targetBlocks)) {
    skipCushion(-static_cast<double>(blocks), kCushionWindows, targetBlocks);
    return;
  }
  // The later blocks go further on by the rise, whatever the windows hold
  // meanwhile: a cushion that ran dry for want of the rise restarts its
  // windows every call, and taken from them the rise was never made.
  pendingEpochShiftFrames.fetch_add(blocks * playoutBlockFrames(), std::memory_order_release);
  if (w.closed > 0) w.lower(-static_cast<double>(blocks), kCushionWindows);
}

int64_t ReceiveSourceRuntime::spliceFadeFrames() const noexcept {
  return std::max<int64_t>(std::llround(kSpliceFadeSeconds * static_cast<double>(ringRate())),
                           ContinuousPlayoutBuffer::kMinSpliceFadeFrames);
}

void ReceiveSourceRuntime::applyFloorSlack(int64_t frames) noexcept {
  floorLongestCallFrames = std::max(floorLongestCallFrames.get(), frames);
  const int64_t target = floorTargetFrames.get();
  int64_t slack = 0;
  if (target > 0) {
    // The reader copies the frames as written once the clocks are told
    // one: the estimate is taken and reads zero, or reads one clock with
    // the pitch at one (oneClockRead). Until then, and between two clocks,
    // it reads through the filter and the phases slide. Until a
    // window has shown how the audio arrives, the clocks count as two. A
    // ring at another rate than the output's is always read through its
    // filter, whose steps slide the arrivals' phase against the calls as
    // two clocks do: on one clock at 44.1 kHz the measure without the
    // filter's reach concealed 1940 frames a minute.
    const bool oneClock = (driftLocked || oneClockRead) && asrcIntegralPpm.get() == 0.0 &&
                          floorArrivalSpreadFrames.get() >= 0 && ringRate() == playoutSampleRate.get();
    // The floor of one clock comes in on the widest range the windows kept,
    // seen once or not: the spread a start has shown is its second widest,
    // and on one graph at 128-frame periods that was 120 frames of the 288
    // that recurred, and the next calls ran 168 frames short.
    if (oneClock && !floorHeldOneClock.get()) {
      floorArrivalSpreadFrames = std::max(floorArrivalSpreadFrames.get(), widestArrivalRange());
    }
    floorHeldOneClock = oneClock;
    // On one clock the arrivals keep the phase they have against the
    // calls: the frames ahead range over what a window showed, a block or
    // more. Between two clocks every phase passes, and the windows a phase
    // slips in show that slip as well, which the second period covers.
    const int64_t block = playoutBlockFrames();
    // The calls are counted in the output's frames, the cushion in the ring's.
    const auto longestCallRingFrames =
        static_cast<int64_t>(std::ceil(static_cast<double>(floorLongestCallFrames.get()) * ringReadStep()));
    const int64_t granularity = oneClock ? std::max(block, floorArrivalSpreadFrames.get()) : block;
    const int64_t held =
        PCMReceiveBufferPolicy::floorCushionFrames(floorSettingFrames.get(), longestCallRingFrames, granularity,
                                                   playout.readLookahead(), oneClock);
    floorHeldFrames = held;
    if (oneClock || !floorOnOneClockOnly.get()) slack = std::max<int64_t>(target - held, 0);
  }
  if (slack == appliedFloorSlackFrames.get()) return;
  // A change the margin holds is left: each change is an edit of the
  // audio, and 8 frames of slack given and taken back ten seconds later
  // (3 % lost in runs, the repairs' holes fading and coming back) were two
  // splices, a block of every channel each.
  if (target > 0 && std::abs(slack - appliedFloorSlackFrames.get()) < PCMReceiveBufferPolicy::kFloorMarginFrames) return;
  // Less slack: the cushion must hold that much more audio, which only a
  // gap before the later blocks gives at once (a trim would take minutes
  // while the reader runs short). More slack: the first window of the new
  // measure skips the excess (settleCushion), as after a start. An
  // automatic buffer makes either change as it makes its target's: at once,
  // by a crossfade into the audio further on or back (followTarget). As a
  // gap, the range at the calls widening under 8 ms of variation (10 ms
  // packets, 1024-frame periods, one clock) wrote 28 ms of silence into
  // every channel.
  const int64_t more = appliedFloorSlackFrames.get() - slack;
  appliedFloorSlackFrames = slack;
  bool placed = false;
  if (cushionWindow.closed > 0) {
    if (syncEnabled.get() && targetAutomatic.get()) {
      playout.requestSplice(-more, spliceFadeFrames());
      placed = true;
    } else if (more > 0) {
      pendingEpochShiftFrames.fetch_add(more, std::memory_order_release);
      placed = true;
    }
  }
  // A fall of the target under way goes on across the new measure.
  const bool falling = cushionWindow.falling;
  cushionWindow = {};
  cushionWindow.falling = falling;
  cushionWindow.placed = placed;
}

int64_t ReceiveSourceRuntime::nextArrivalSpread(int64_t range) noexcept {
  // A wider range is taken once a second window of the last half minute has
  // shown it. Taken at once, one moment of the machine's (a stall that held
  // every thread of two programs on one graph) moved their floors by 24 and
  // 21 ms, each an edit of the audio, and half a minute later back by another: a
  // minute under +-5 ms of variation played at 69 ms where it otherwise played
  // at 45 to 60, and no window after it came near that range. Seen twice, it
  // recurs, and the calls meet it again. Held at the widest range ever seen,
  // one moment kept the floor wide for the rest of the session: on one graph
  // under load the range was 112 frames in most windows and the spread rose to
  // 640 and 888 over a minute; once the clocks were told one, the floor held
  // more than the smallest setting's whole target (560 frames of 480). It
  // falls back once the second widest window of the last half minute stayed a
  // quarter block under it; waited for that long, lateness that recurs every
  // few seconds does not move the floor to and fro, each move an edit of the
  // audio and a restart of the windows (over the eight seconds the cushion is
  // steered on, a loaded sender's floor moved with its runs and held the ratio
  // off one clock for 14 s after a lost cycle).
  const int64_t seen = floorWindowsSeen.get();
  floorWindowRanges[static_cast<size_t>(seen % kSpreadWindows)] = range;
  floorWindowsSeen = seen + 1;
  const int64_t current = floorArrivalSpreadFrames.get();
  if (current < 0) return range;
  int64_t highest = 0;
  int64_t second = 0;
  const int64_t held = std::min<int64_t>(seen + 1, kSpreadWindows);
  for (int64_t i = 0; i < held; ++i) {
    const int64_t r = floorWindowRanges[static_cast<size_t>(i)].get();
    if (r > highest) {
      second = highest;
      highest = r;
    } else if (r > second) {
      second = r;
    }
  }
  if (second > current) return second;
  if (seen + 1 < kSpreadWindows) return current;
  return second < current - playoutBlockFrames() / 4 ? second : current;
}

int64_t ReceiveSourceRuntime::widestArrivalRange() const noexcept {
  const int64_t held = std::min<int64_t>(floorWindowsSeen.get(), kSpreadWindows);
  int64_t widest = 0;
  for (int64_t i = 0; i < held; ++i) widest = std::max(widest, floorWindowRanges[static_cast<size_t>(i)].get());
  return widest;
}

void ReceiveSourceRuntime::noteRanDry(int64_t lackingFrames, int64_t callFrames) noexcept {
  CushionWindow& w = cushionWindow;
  // The range the calls met until this one ran dry is the floor's to learn
  // when it is wider than the floor holds, as a closed window's is: the
  // measure restarts before its window closes, and a moment of 16 ms every
  // 5 s at 1024-frame periods ran the render dry every time, was never
  // seen, and each time the late audio, once in, was skipped. A narrower
  // one says nothing the windows have not (a hole's wait, already counted),
  // nor does a start's: it runs dry on the holes of its first windows.
  if (w.closed >= kCushionWindows && w.frames > callFrames) {
    const int64_t range = static_cast<int64_t>(std::ceil(w.aheadHigh - w.aheadLow)) + arrivalHoleFrames.get();
    if (range > floorArrivalSpreadFrames.get()) floorArrivalSpreadFrames = nextArrivalSpread(range);
  }
  // Short again after whole calls since the last time, before a window has
  // closed: the arrivals leave one phase of the calls short (a sender's lost
  // cycle, a level the deadband left under its target), not a passing
  // lateness, which runs dry call after call until the audio comes. Every
  // such call restarted the measure, so no window closed to settle it: at
  // the smallest setting the calls of the lowest phase ran a few frames
  // short every 15 calls for eight seconds. What the call lacked and half
  // the deadband are placed before the later blocks now, as far as the
  // cushion lies under its target (its highest: the frames ahead at this
  // call and the arrivals' range of phases above them); a lateness with the
  // cushion at its target fills nothing.
  bool filled = false;
  if (syncEnabled.get() && w.afterDryRun && w.closed == 0 && w.frames > callFrames && lackingFrames > 0) {
    const auto block = static_cast<double>(playoutBlockFrames());
    const double highest = w.aheadNow + static_cast<double>(std::max<int64_t>(floorArrivalSpreadFrames.get(), 0)) +
                           static_cast<double>(appliedFloorSlackFrames.get());
    const double room = static_cast<double>(followedTargetBlocks) * block - highest;
    const double wanted =
        std::ceil(static_cast<double>(lackingFrames) * ringReadStep()) + cushionDeadbandBlocks() / 2 * block;
    const auto fill = static_cast<int64_t>(std::floor(std::min(wanted, room)));
    if (fill > 0) {
      pendingEpochShiftFrames.fetch_add(fill, std::memory_order_release);
      filled = true;
    }
  }
  const std::optional<double> lowBefore = w.closed > 0 ? std::optional<double>(w.closedAheadLow) : w.aheadLowBeforeDry;
  // The wait in the ring's frames, as the fill's: the calls count the output's.
  const auto lacking = static_cast<double>(std::max<int64_t>(lackingFrames, 0));
  const int64_t waited = filled ? 0 : w.dryWaitedFrames + static_cast<int64_t>(std::ceil(lacking * ringReadStep()));
  cushionWindow = {};
  cushionWindow.afterDryRun = true;
  cushionWindow.dryWaitedFrames = waited;
  cushionWindow.aheadLowBeforeDry = lowBefore;
}

void ReceiveSourceRuntime::settleDryRunShortfall(int64_t targetBlocks) noexcept {
  // The render ran dry because the cushion lost more than it held: capture
  // cycles a stalled graph never ran at the sender (two of 2048 frames
  // against an 80 ms target), audio held up longer than the cushion. The
  // audio after the gap plays on with what is left, short of the target by
  // what went missing. Left to the correction, it steered at up to 280 ppm
  // and ran dry again, and the settling of the eighth window moved the
  // epoch on a second time (2302 frames of silence a second after the
  // first gap). Settled on the first window instead, as a step without
  // windows before it: a block past the deadband. Half the deadband is
  // left short, since the phases the first window missed can only raise
  // the highest, and an excess found later would be skipped: a drop.
  CushionWindow& w = cushionWindow;
  w.afterDryRun = false;
  const double deadband = cushionDeadbandBlocks();
  const double shortfall = static_cast<double>(targetBlocks) - w.high;
  if (shortfall <= deadband + 1.0) return;
  skipCushion(-(shortfall - deadband / 2), 1, targetBlocks);
}

double ReceiveSourceRuntime::levelToleranceBlocks() const noexcept {
  // Periods of 1024 and 2048 frames leave a measure that moves by most of a
  // block from one two-second mean to the next as their phases against the
  // sender's come round, and slowly, over seconds, as a drift moves those
  // phases: trimmed, 3 ppm for seconds at a time with the drift exact;
  // settled as steps, 72 frames skipped from a steady stream. Now that the
  // rate comes from the clocks, a level left off its target inside half a
  // period moves nothing, and the delay stays within what the period lets
  // it move by in any case.
  const double halfCall = static_cast<double>(cushionWindow.longestCallFrames) / 2 /
                          static_cast<double>(playoutBlockFrames());
  return std::max(cushionDeadbandBlocks(), halfCall);
}

double ReceiveSourceRuntime::cushionDeadbandBlocks() const noexcept {
  const double blockFrames = static_cast<double>(playoutBlockFrames());
  const double minimum = kCushionDeadbandMinimumSeconds * static_cast<double>(ringRate()) / blockFrames;
  return std::max(kCushionDeadbandBlocks, minimum);
}

namespace {

// `drift` moved towards `estimate` over `seconds` of playout: with the time
// constant `follow`, never faster than kDriftSlewPpmPerSecond.
double followed(double drift, double estimate, double seconds, double follow) noexcept {
  const double slew = ReceiveSourceRuntime::kDriftSlewPpmPerSecond * seconds;
  return drift + std::clamp((estimate - drift) * -std::expm1(-seconds / follow), -slew, slew);
}

}  // namespace

void ReceiveSourceRuntime::updatePlaybackRatio(int64_t targetBlocks, int64_t frames, const ClockRate& output) noexcept {
  if (targetBlocks < 1) {
    asrcIntegralPpm = 0;
    asrcDriftEma = 0;
    playbackTrimPpm = 0;
    smoothedPlaybackRatio = 1.0;
    return;
  }
  const double blockFrames = static_cast<double>(playoutBlockFrames());
  const double played = frames > 0 ? static_cast<double>(frames) : blockFrames;
  const auto rate = static_cast<double>(std::max<int64_t>(playoutSampleRate.get(), 1));

  // The rate: the sender's clock against ours, each estimated against the
  // local clock from when its frames are seen (packets arriving, device
  // periods starting) over their lower envelope, so that jitter, bursts,
  // stalls and concealments never read as drift. Clocks that agree within
  // what the estimates can tell are one clock, read at exactly one. A
  // first estimate good to a couple of ppm is taken at once (a pitch a
  // sender's few hundred ppm off, corrected in a step no one hears); the
  // others are followed with a time constant of seconds, at a few tens of
  // ppm a second at most, so that a refinement is never heard, and a first
  // estimate under jitter (off by up to 40 ppm after 3 s of 2 ms) never
  // pulls the pitch on one clock.
  double drift = asrcIntegralPpm;
  if (senderClockValid.get() && output.valid) {
    const double sender = senderClockPpm.get();
    double estimate = ((1 + sender / 1e6) / (1 + output.ppm / 1e6) - 1) * 1e6;
    const double error = senderClockErrorPpm.get() + output.errorPpm;
    if (std::abs(estimate) < kOneClockPpm && std::abs(estimate) <= 2 * error) estimate = 0;
    // Taken at once only where what the load did to the network's
    // sightings cannot have leant it either: on one graph under load the
    // host-to-host leg claimed 1.4 ppm of an estimate 7.8 ppm off, and the
    // pitch held it.
    if (!driftLocked && error <= kDriftTakePpm && senderClockLeanPpm.get() <= kDriftTakePpm) {
      drift = estimate;
      driftLocked = true;
    } else if (driftLocked && std::abs(estimate - drift) <= kDriftSnapPpm) {
      drift = estimate;
    } else if (!driftLocked) {
      // Until one is taken, the pitch leaves one clock only for an estimate
      // that rules one clock out: by more than twice its error, and by more
      // over its span than a loaded host's timing wanders
      // (kOneClockWanderSeconds). On one graph under load the first
      // estimates read -5 +- 9, 9 +- 13 and 14.5 +- 3.9 ppm over six
      // seconds; followed, the pitch bent by 3 to 20 ppm while they
      // shrank, and the highest tones fell 20 to 50 dB.
      // One that does moves the pitch at once to the nearest it allows (a
      // step of tens of ppm is no one's to hear, where following it from
      // afar left a drift under 10 ms of jitter 15 ppm off for ten seconds
      // after its estimate had it to within 15), then on towards it, faster
      // than a refinement: the pitch is off by what is left to go in any
      // case, and one that firmed up late (+-20 ms of jitter: 50 ppm, 15
      // claimed, at 17 s) was still 6 ppm away three seconds on at the
      // refinements' pace.
      // Programs starting beside busy cores meet more of the load in their
      // first seconds than later, so the least delay of their datagrams
      // falls for a few seconds and then stays: read as a drift, 55.9 +-
      // 2.1 ppm over 5.2 s. So an estimate rules one clock out only once
      // it spans more than such a start (kOneClockSpanSeconds) and the
      // newer half of its windows rules it out too (the fall over by then,
      // that half reads flat); and where what moved the pitch no longer
      // does, the pitch goes back to one clock at the same pace (it had
      // held 43 ppm for the rest of a run) once its newer half reads one
      // clock over a span as long.
      const double span = senderClockSpanSeconds.get();
      const double moved = std::abs(estimate) * 1e-6 * span;
      const double recent = ((1 + senderClockRecentPpm.get() / 1e6) / (1 + output.ppm / 1e6) - 1) * 1e6;
      // An estimate whose whole span, and its newer half's, moves the
      // sender's clock by no more than a loaded host's timing wanders
      // reads one clock as surely as its newer half alone does: a graph's
      // lost cycle read through the network moved the pitch to -29 ppm,
      // the estimate came back to one clock, and the newer half, at one
      // with the rest, was never a quarter of it: -29 for the rest of the
      // run.
      const bool wholeReadsOne = moved <= kOneClockWanderSeconds &&
                                 std::abs(recent) * 1e-6 * span <= kOneClockWanderSeconds;
      // An estimate resting on exact sightings alone (senderClockExact)
      // has nothing a loaded start-up or host moved: it rules one clock out
      // by its error alone.
      if (senderClockExact.get() ? readsApart(estimate, recent, error)
                                 : rulesOutOneClock(estimate, recent, error, span)) {
        if (std::abs(estimate - drift) > error) drift = estimate - std::copysign(error, estimate - drift);
        drift = followed(drift, estimate, played / rate, kDriftApproachSeconds);
      } else if (span >= kOneClockSpanSeconds &&
                 ((std::abs(recent) <= 2 * error && std::abs(recent) < std::abs(estimate) / 4) || wholeReadsOne)) {
        drift = std::abs(drift) <= kDriftSnapPpm ? 0.0 : followed(drift, 0.0, played / rate, kDriftApproachSeconds);
      }
      // Otherwise the pitch stays where it is: an estimate started again (a
      // shorter span) or one whose newer half still reads the drift says
      // nothing of one clock, and two graphs 100 ppm apart taken back to it
      // played 100 ppm off for half a minute.
    } else {
      // Once taken, refinements are only followed: a step of a ppm inside
      // a block bends a 10 kHz tone's phase by 70 dB below it.
      drift = followed(drift, estimate, played / rate, kDriftFollowSeconds);
    }
  }
  asrcIntegralPpm = drift;
  // The floor holds one clock's cushion where the clocks read as one, taken
  // or not: on one graph under load the estimate is taken late or never
  // (what the load leant the host-to-host leg stayed over kDriftTakePpm
  // for a minute and more), and an automatic buffer held two clocks' floor
  // at exactly one, 30 ms more than its calls needed. Kept while the pitch
  // stays at one: an estimate back and forth across kOneClockPpm would
  // move the floor with it, each move an edit of the audio.
  if (driftLocked || drift != 0.0) {
    oneClockRead = false;
  } else if (senderClockValid.get() && output.valid && senderClockSpanSeconds.get() >= kOneClockReadSeconds) {
    const double sender = senderClockPpm.get();
    const double estimate = ((1 + sender / 1e6) / (1 + output.ppm / 1e6) - 1) * 1e6;
    const double error = senderClockErrorPpm.get() + output.errorPpm;
    if (std::abs(estimate) < kOneClockPpm && std::abs(estimate) <= 2 * error) oneClockRead = true;
  }

  // The level: what the cushion holds against its target, smoothed; within
  // the deadband nothing, beyond it a trim counted from its edge, bounded.
  // Without a deadband a tenth of a block of what is left of the measure's
  // noise would move the pitch; the deadband bounds how far the latency may
  // wander from its target (half a block, at least 2 ms). A step of the
  // cushion (a cycle the graph lost, a changed target) is settled by the
  // windows (settleStep), not trimmed, so the trim stays within the
  // few ppm a drift's estimate may be off by.
  const double error = cachedPendingDepthBlocks.get() - static_cast<double>(targetBlocks);
  const double ema = asrcDriftEma * 0.9 + error * 0.1;
  asrcDriftEma = ema;
  const double deadband = levelToleranceBlocks();
  const double outside = std::abs(ema) <= deadband || std::isnan(ema) ? 0.0 : ema - std::copysign(deadband, ema);
  double trim = std::clamp(outside * kTrimPpmPerBlock, -kMaxTrimPpm, kMaxTrimPpm);
  if (cushionWindow.falling) {
    if (outside > 0) {
      trim = kRetargetTrimPpm;
    } else {
      cushionWindow.falling = false;
    }
  }
  playbackTrimPpm = trim;
  smoothedPlaybackRatio = (1 + drift / 1e6) * (1 + trim / 1e6);
}

std::optional<float> ReceiveSourceRuntime::transitionHoldSample(int64_t c) noexcept {
  if (c < 0 || c >= channelCount) return std::nullopt;
  const auto s = static_cast<size_t>(c);
  if (transitionHoldFrames[s] <= 0) return std::nullopt;
  transitionHoldFrames[s] -= 1;
  if (!lastSampleValid[s]) return std::nullopt;
  const float v = lastSamples[s] * 0.999f;
  lastSamples[s] = v;
  tailMergeFramesRemaining[s] = std::max<int64_t>(tailMergeFramesRemaining[s], 16);
  return v;
}

float ReceiveSourceRuntime::blendResumedSample(int64_t c, float x) noexcept {
  if (c < 0 || c >= channelCount) return x;
  const auto s = static_cast<size_t>(c);
  const int64_t r = tailMergeFramesRemaining[s];
  if (r < 1) return x;
  if (concealFrames[s] >= 1 && lastSampleValid[s]) {
    const int64_t k = std::max<int64_t>(16 - r, 0);
    const float last = lastSamples[s];
    return last + static_cast<float>(k + 1) / 17.0f * (x - last);
  }
  return x;
}

void ReceiveSourceRuntime::notePlayedSample(int64_t c, float v) noexcept {
  const auto s = static_cast<size_t>(c);
  lastSamples[s] = v;
  lastSampleValid[s] = 1;
  concealFrames[s] = 0;
  transitionHoldFrames[s] = 0;
  if (!hasLastSamplesAtomic.load(std::memory_order_relaxed)) hasLastSamplesAtomic.store(true, std::memory_order_release);
}

}  // namespace ardvex::engine
