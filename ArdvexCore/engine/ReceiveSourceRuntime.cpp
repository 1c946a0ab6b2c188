#include "ArdvexCore/engine/ReceiveSourceRuntime.h"

#include <algorithm>
#include <cmath>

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

void BufferLengthHistory::clear() {
  std::fill(values.begin(), values.end(), 0);
  nextIndex = 0;
  count = 0;
}

ReceiveChannelRuntime::ReceiveChannelRuntime(int64_t index)
    : channel(index),
      audioBuffer(kAudioBufferFrames, 0.0f),
      audioBufferTimeStamps(kHistoryEntries, 0.0),
      receiveTimeStamps(kHistoryEntries, 0.0),
      bufferLengthArray(kHistoryEntries, 0),
      output(4800, 0.0f),
      resampleBuffer(5760, 0.0f),
      adjustedFloats(5760, 0.0f),
      variableResamplerOutput(960, 0.0f),
      variableResamplerStage(960, 0.0f) {}

void ReceiveChannelRuntime::reset() {
  for (auto* v : {&audioBuffer, &output, &resampleBuffer, &adjustedFloats, &variableResamplerOutput,
                  &variableResamplerStage}) {
    std::fill(v->begin(), v->end(), 0.0f);
  }
  std::fill(audioBufferTimeStamps.begin(), audioBufferTimeStamps.end(), 0.0);
  std::fill(receiveTimeStamps.begin(), receiveTimeStamps.end(), 0.0);
  std::fill(bufferLengthArray.begin(), bufferLengthArray.end(), 0);
  historyHead = historyCount = 0;
  audioBufferHead = audioBufferTail = 0;
  audioBufferWriteFrame = audioBufferReadFrame = unsyncedBufferedFrames = 0;
  maxBufferLength = actualLatency = originalLatency = lowerLatency = upperLatency = 0;
  adjustLatency = resyncAfterCorrection = delayedStart = hasResampledAudioForPlayback = false;
  preBufferActive = true;
  resampleBufferLeftover = resampleBufferCopyIndex = thisFrameSize = lastFrameSize = adjustingFlag =
      skewAdjustingFlag = 0;
  runningAverage = skewReference = 0;
  mergeTimeStamp = lastMergeTimeStamp = 0;
  lastAudio = lastReceive = 0;
  playableFrames = missingFrames = concealedFrames = 0;
}

void ReceiveChannelRuntime::appendBlock(const native::RTFloatAudioBlock& block, int64_t frames) {
  const int64_t n = std::clamp<int64_t>(frames, 0, block.capacityFrames());
  const bool valid = channel < block.channelCount() && block.isChannelValid(channel);
  const float* src = valid ? block.channelSamples(channel) : nullptr;
  for (int64_t i = 0; i < n; ++i) {
    audioBuffer[static_cast<size_t>((audioBufferWriteFrame + i) % kAudioBufferFrames)] = src ? src[i] : 0.0f;
  }
  audioBufferWriteFrame += n;
  unsyncedBufferedFrames = std::min<int64_t>(unsyncedBufferedFrames + n, kAudioBufferFrames);
}

ReceiveSourceRuntime::ReceiveSourceRuntime(uint32_t stream, int64_t channels, int64_t ringBlocks,
                                           int64_t playoutFrames, double now)
    : streamID(stream),
      channelCount(std::clamp<int64_t>(channels, 1, kMaxChannels)),
      ringBlockCount(std::clamp<int64_t>(ringBlocks, kMinRingBlocks, kMaxRingBlocks)),
      playoutFrameCapacity(std::clamp<int64_t>(playoutFrames, kMinPlayoutFrames, kMaxPlayoutFrames)),
      ring(std::max<int64_t>(ringBlockCount, 2), channelCount, kRingBlockFrames),
      playout(channelCount, playoutFrameCapacity),
      lastSamples(static_cast<size_t>(channelCount), 0.0f),
      lastSampleValid(static_cast<size_t>(channelCount), 0),
      tailSamples(static_cast<size_t>(channelCount * kTailFrames), 0.0f),
      tailValid(static_cast<size_t>(channelCount), 0),
      concealFrames(static_cast<size_t>(channelCount), 0),
      transitionHoldFrames(static_cast<size_t>(channelCount), 0),
      tailMergeFramesRemaining(static_cast<size_t>(channelCount), 0),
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
    playoutEpochActive = false;
    playoutEpochBaseCarry = epochSourceRate = epochSourceFrames = 0;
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
  if (kinds & (kResetPlayoutState | kResetDrift | kSyncSwitched)) {
    asrcIntegralPpm = 0;
    asrcDriftEma = 0;
    smoothedPlaybackRatio = 1.0;
  }
  if (kinds & (kResetPlayoutState | kResetDrift)) cachedASRCRegimeTier.store(1, std::memory_order_relaxed);
}

void ReceiveSourceRuntime::resetPlayoutLocked(double now) {
  prebufferingFlag.store(1, std::memory_order_release);
  ring.reset();
  playout.reset();
  hasLastSamplesAtomic.store(false, std::memory_order_release);
  adaptiveLatencyBlocks = latencyCleanTicks = autoLatencyBaselineBlocks = adaptiveLatencyBackstopBlocks = 0;
  lastBadNetworkEventAt.reset();
  lastLatencyIncreaseAt.reset();
  lastLatencyDecreaseAt.reset();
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
    c->audioBufferReadFrame = c->audioBufferWriteFrame;
    c->unsyncedBufferedFrames = 0;
    c->runningAverage = c->skewReference = 0;
    c->skewAdjustingFlag = 0;
  }
}

void ReceiveSourceRuntime::resetPlayout(double now) {
  resetPlayoutLocked(now);
  postRenderRequest(kResetPlayoutState);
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
  const int64_t readable = ring.readableCount();
  if (readable == 0) return;
  for (auto& c : receiveChannels) {
    c->audioBufferReadFrame = c->audioBufferWriteFrame;
    c->unsyncedBufferedFrames = 0;
  }
  const int64_t take = std::min(readable, std::max<int64_t>(maxBlocks, 1));
  const ReceiveChannelMask routed = receiveChannelMask();
  for (int64_t k = 0; k < take; ++k) {
    const auto& block = ring.block((ring.readIndex() + k) % ring.capacity());
    if (block.frameCount <= 0) continue;
    routed.forEach([&](int64_t slot) {
      if (slot < channelCount) receiveChannels[static_cast<size_t>(slot)]->appendBlock(block, block.frameCount);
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
  const int64_t old = playoutSampleRate;
  if (next == old) return;
  const int64_t buffered = std::max<int64_t>(playout.writeFrame() - playout.readFrameWhole(), 0);
  if (old >= 1 && buffered >= 1) {
    const int64_t n = std::min<int64_t>(
        playout.capacityFrames() - 1,
        std::llround(static_cast<double>(next) * static_cast<double>(buffered) / static_cast<double>(old)));
    std::unique_ptr<VResampler> converter;
    if (n >= 1) {
      const int64_t input = std::max<int64_t>(buffered, 256);
      converter = VResampler::create(old, next, input, ResamplingMathPolicy::resamplerOutputCapacity(input, old, next));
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
}

int64_t ReceiveSourceRuntime::playoutBlockFrames() const {
  const double seconds = blockPlayoutSeconds;
  if (seconds > 0) return std::max<int64_t>(std::llround(seconds * static_cast<double>(playoutSampleRate.get())), 1);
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
    const int64_t f = receiveChannels[static_cast<size_t>(slot)]->unsyncedBufferedFrames;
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
  if (latencyPrebufferRequested && available && !deepRetargetPending) {
    latencyPrebufferRequested = false;
    if (requestedBefore) grantDrainCredit(4, now);
  }
  if (latencyPrebufferRequested && pending >= exit) {
    latencyPrebufferRequested = false;
    deepRetargetPending = false;
    if (requestedBefore) grantDrainCredit(4, now);
  }
  int64_t flag = 0;
  if (externalFilling) {
    flag = !available ? 1 : (deepRetargetPending ? 1 : 0);
  } else {
    flag = (latencyPrebufferRequested && !available && pending < exit) ? 1 : (deepRetargetPending ? 1 : 0);
  }
  prebufferingFlag.store(flag, std::memory_order_release);
}

void ReceiveSourceRuntime::carryOverLatencyState(const ReceiveSourceRuntime& old) {
  configuredReceiveTargetBlocks = old.configuredReceiveTargetBlocks;
  originalLatencyBlocks = old.originalLatencyBlocks;
  actualLatencyBlocks = old.actualLatencyBlocks.get();
  lowerLatencyBlocks = old.lowerLatencyBlocks;
  upperLatencyBlocks = old.upperLatencyBlocks;
  latencyAdjustmentEnabled = old.latencyAdjustmentEnabled;
  adaptiveLatencyBlocks = old.adaptiveLatencyBlocks;
  latencyCleanTicks = old.latencyCleanTicks;
  autoLatencyBaselineBlocks = old.autoLatencyBaselineBlocks;
  adaptiveLatencyBackstopBlocks = old.adaptiveLatencyBackstopBlocks;
  lastBadNetworkEventAt = old.lastBadNetworkEventAt;
  lastLatencyIncreaseAt = old.lastLatencyIncreaseAt;
  lastLatencyDecreaseAt = old.lastLatencyDecreaseAt;
  lastLatencyDecreaseWasTestPoint = old.lastLatencyDecreaseWasTestPoint;
  pendingBadNetworkEvents = old.pendingBadNetworkEvents;
  latencyPrebufferRequested = old.latencyPrebufferRequested;
  deepRetargetPending = old.deepRetargetPending;
  receiveBlockFrames = old.receiveBlockFrames.get();
  realtimePlaybackTargetBlocks = old.realtimePlaybackTargetBlocks.get();
  bufferLengthHistory = old.bufferLengthHistory;
  // The new source has no render yet: its drift state is set directly.
  smoothedPlaybackRatio = old.smoothedPlaybackRatio;
  asrcIntegralPpm = old.asrcIntegralPpm;
  asrcDriftEma = old.asrcDriftEma;
}

void ReceiveSourceRuntime::applyLatencyTarget(int64_t target, int64_t blockFrames, bool adaptive) {
  const int64_t t = std::max<int64_t>(target, 1);
  latencyAdjustmentEnabled = adaptive;
  const int64_t old = configuredReceiveTargetBlocks;
  configuredReceiveTargetBlocks = t;
  receiveBlockFrames = std::max<int64_t>(blockFrames, 1);
  if (t != old) originalLatencyBlocks = t;
  auto clearController = [&] {
    lastBadNetworkEventAt.reset();
    lastLatencyIncreaseAt.reset();
    lastLatencyDecreaseAt.reset();
    lastLatencyDecreaseWasTestPoint = false;
    pendingBadNetworkEvents = 0;
  };
  if (old < t) {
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

}  // namespace ardvex::engine
