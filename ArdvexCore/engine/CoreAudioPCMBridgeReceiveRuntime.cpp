// Receive sources: configuration, rate changes, refresh and prebuffering,
// growth off the realtime threads, the receive event log, and the routing
// the realtime threads read (active streams, playback snapshots).

#include <algorithm>
#include <bit>
#include <cmath>

#include "ArdvexCore/engine/CoreAudioPCMBridge.h"
#include "ArdvexCore/native/BandLimitedReader.h"
#include "ArdvexCore/policies/FileLogger.h"
#include "ArdvexCore/policies/ResamplingMathPolicy.h"

namespace ardvex::engine {

using namespace PCMReceiveBufferPolicy;

// ---- Configuration.

void CoreAudioPCMBridge::recomputePlaybackBaseTarget() {
  const double frames = static_cast<double>(std::max<int64_t>(1, packetFrameCount_));
  const double rate = static_cast<double>(std::max<int64_t>(1, playbackSampleRate_));
  double jitter = jitterBufferSeconds_;
  if (!jitterBufferSecondsByStreamID_.empty()) {
    jitter = std::max_element(jitterBufferSecondsByStreamID_.begin(), jitterBufferSecondsByStreamID_.end(),
                              [](const auto& a, const auto& b) { return a.second < b.second; })
                 ->second;
  }
  const double seconds = std::max(jitter, frames / rate);
  playbackBaseTargetBlocks_ = std::max<int64_t>(1, static_cast<int64_t>(std::ceil(seconds / (frames / rate))));
  playbackPrebufferTargetBlocks_.store(std::min<int64_t>(std::max<int64_t>(playbackBaseTargetBlocks_, 1), 640),
                                       std::memory_order_relaxed);
  for (const auto& [id, source] : receiveSourcesByStreamID_) refreshReceiveRuntime(id, 0, true);
}

void CoreAudioPCMBridge::configure(int64_t frames, int64_t captureRate, int64_t playbackRate, bool automaticLatency,
                                   double jitterBufferMs) {
  // 1. The settings; and the one session without a destination that takes
  // the place of the transmit sessions, so that nothing is sent in the old
  // shape until the owner's next route update.
  PCMTransmitSessionConfig fallback;
  {
    std::lock_guard guard(lock_);
    captureSampleRate_ = captureRate;
    playbackSampleRate_ = playbackRate;
    playbackSampleRateAtomic_.store(playbackRate, std::memory_order_relaxed);
    captureSampleRateAtomic_.store(captureRate, std::memory_order_relaxed);
    packetFrameCount_ = std::clamp<int64_t>(frames, 1, kMaxFrames);
    packetFrameCountAtomic_.store(packetFrameCount_, std::memory_order_relaxed);
    jitterBufferSeconds_ = jitterBufferMs <= 5.0 ? 0.005 : std::min(jitterBufferMs, 60000.0) / 1000.0;
    automaticLatencyAdjustmentEnabled_ = automaticLatency;
    fallback.sessionID = "default";
    fallback.streamID = streamID_;
    fallback.destinationStreamID = 0;
    fallback.sendMap = sendMap_;
    fallback.sendGains.assign(sendMap_.size(), 1.0f);
    fallback.activeTransmitChannels = PCMTransmitSessionConfig::activeChannels(sendMap_, std::nullopt);
    fallback.codec = Codec::pcm;
    fallback.packetFrameCount = packetFrameCount_;
    fallback.sampleRate = std::max<int64_t>(captureSampleRate_, 1);
    fallback.opusBitratePerChannel = 64000;
  }
  // 2, 4, 5 (transmit). The session runtimes are built outside the lock.
  PreparedTransmitSessions transmit = prepareTransmitSessions({fallback});
  std::vector<std::unique_ptr<TransmitSessionRuntime>> retired;
  bool running = false;
  {
    std::unique_lock guard(lock_);
    while (transmit.captureRate != captureSampleRate_) {
      guard.unlock();
      transmit = prepareTransmitSessions(std::move(transmit.sessions));
      guard.lock();
    }
    running = running_;
    // A session applied again after the reconfigure goes on counting where
    // it stopped: its receivers see no restart.
    for (const auto& [id, runtime] : transmitSessionRuntimes_) {
      if (id != fallback.sessionID) presetSequencesBySessionID_[id] = {runtime->sequence, runtime->levelSequence};
    }
    retired = applyPreparedTransmitSessions(transmit);
    for (auto& [id, runtime] : transmitSessionRuntimes_) {
      runtime->resetAccumulator();
      for (auto& encoder : runtime->opusEncoders) encoder.reset();
      for (auto& config : runtime->opusEncoderConfigs) config.reset();
    }
    reportedOpusEncodeErrors_.clear();
    ensureCaptureScratchCapacity(packetFrameCount_);
    rebuildTransmitDestinations(std::move(transmit.rings));
    // 3, 5 (receive).
    for (auto& [id, stream] : receiveStreams_) {
      stream->receivedPacketCount = stream->releasedPacketCount = 0;
      stream->cumulativeQueueWaitSeconds = 0;
      stream->lastPlayedSequence.reset();
      stream->mayHoldStale = false;
      stream->clearPlayed();
    }
    previousReceiveDiagnostics_.clear();
    receiveAutoLatencyByStreamID_.clear();
    conservativeLatencyReleaseByStreamID_.clear();
    recomputePlaybackBaseTarget();
    resetAllReceiveSources();
  }
  // The reports already made for the old sessions belong to the
  // diagnostics queue.
  diagnosticsQueue_.sync([this] { reportedResamplerMismatches_.clear(); });
  // 6.
  {
    std::lock_guard decodeGuard(decodeLock_);
    std::lock_guard guard(lock_);
    opusDecoders_.clear();
    for (auto& [id, stream] : receiveStreams_) {
      // Converters and carries go with a reconfiguration.
      for (auto& c : stream->playoutConverters) {
        if (c) retiredConvertersUnderLock_.push_back(std::move(c));
      }
      stream->playoutConverterRate = stream->playoutConverterTarget = stream->wantedConverterRate = 0;
      stream->playoutCarry = stream->playoutCarryRate = stream->playoutCarryTarget = 0;
      stream->lastOpusDecodedSequence.reset();
      stream->lastOpusDecodedTimestamp.reset();
      stream->opusDecodedChannels = {};
    }
  }
  {
    std::vector<std::unique_ptr<VResampler>> converters;
    std::lock_guard guard(lock_);
    converters.swap(retiredConvertersUnderLock_);
    // Destroyed after the lock is left (declared first).
  }
  // 7. The capture ring only while nothing runs: its producer and consumer
  // are the device and the outbound worker, and a start stops first anyway.
  if (!running) resetCaptureRing();
  for (auto* counter : {&rtPlayedFrameCount_, &rtUnderrunFrameCount_, &playbackCorrectionDropCount_,
                        &rtConcealedFrameCount_, &rtHALInputIrregularCallbackCount_, &rtHALOutputIrregularCallbackCount_,
                        &rtHALOutputLatestFrameCount_, &rtHALRenderErrorCount_}) {
    counter->store(0, std::memory_order_relaxed);
  }
  retireTransmitObjects(std::move(retired));
  serviceAssemblyReserve();
  servicePendingReceiveGrowth();
}

void CoreAudioPCMBridge::resetAllReceiveSources() {
  const double t = now();
  for (auto& [id, source] : receiveSourcesByStreamID_) source->resetAll(t);
}

void CoreAudioPCMBridge::setPlaybackSampleRate(int64_t rate) {
  {
    std::lock_guard guard(lock_);
    const int64_t r = std::max<int64_t>(rate, 1);
    if (r == playbackSampleRate_) return;
    if (!playbackOutputActiveAtomic_.load(std::memory_order_acquire)) {
      const double t = now();
      for (auto& [id, source] : receiveSourcesByStreamID_) source->convertPlayoutRate(r, t);
    }
    playbackSampleRate_ = r;
    playbackSampleRateAtomic_.store(r, std::memory_order_relaxed);
    recomputePlaybackBaseTarget();
  }
  serviceAssemblyReserve();
  servicePendingReceiveGrowth();
}

// ---- Measures.

double CoreAudioPCMBridge::receiveBlockSeconds(uint32_t streamID) const {
  const ReceiveStreamState* stream = receiveStream(streamID);
  const int64_t f = stream && stream->hasJitter ? stream->jitter.blockFrames : packetFrameCount_;
  const int64_t r = stream && stream->hasJitter ? stream->jitter.sampleRate : playbackSampleRate_;
  return static_cast<double>(f < 2 ? 1 : f) / static_cast<double>(std::max<int64_t>(r, 1));
}

int64_t CoreAudioPCMBridge::outputCallFrames() const {
  const auto out = static_cast<int64_t>(rtHALOutputLatestFrameCount_.load(std::memory_order_relaxed));
  return out >= 1 ? out : std::max<int64_t>(packetFrameCountAtomic_.load(std::memory_order_relaxed), 1);
}

int64_t CoreAudioPCMBridge::minimumPlayoutBlocks(double blockSeconds) const {
  const int64_t frames = std::max<int64_t>(packetFrameCountAtomic_.load(std::memory_order_relaxed), 1);
  const int64_t rate = std::max<int64_t>(playbackSampleRateAtomic_.load(std::memory_order_relaxed), 1);
  double bs = blockSeconds;
  if (bs <= 0) bs = static_cast<double>(frames) / static_cast<double>(rate);
  const int64_t out = outputCallFrames();
  // Beside the output buffer the render takes at each call, the cushion
  // holds 5 ms, or one device period where that is longer: on a graph the
  // sender's capture comes a period at a time, and a cycle it loses or is
  // late with takes a period from the cushion. With 5 ms alone, 2048-frame
  // periods left an 80 ms buffer (3840 frames, not two periods) less than
  // the next call after one such cycle: the render ran dry, the epoch was
  // moved on for the rest (a second gap) and the ratio swung by up to 500
  // ppm meanwhile; two programs on one graph dropped out together.
  const double outSeconds = static_cast<double>(out) / static_cast<double>(rate);
  const auto base = static_cast<int64_t>(std::ceil(std::max(0.005, outSeconds) / std::max(bs, 0.0001)));
  return blocksIncludingOutput(base, outSeconds, bs);
}

int64_t CoreAudioPCMBridge::totalPendingBlocks(uint32_t streamID, const ReceiveSourceRuntime* source) const {
  const int64_t q = sequenceQueueCount(streamID);
  if (!source) return q;
  if (source->syncEnabled) return q + source->bufferedPlayoutBlocks();
  const ReceiveStreamState* stream = receiveStream(streamID);
  const int64_t b = stream && stream->hasJitter ? stream->jitter.blockFrames : packetFrameCount_;
  return q + source->unsyncedBufferedBlocks(std::max<int64_t>(b, 1));
}

int64_t CoreAudioPCMBridge::arrivingQueuedSequences(uint32_t streamID) const {
  const ReceiveStreamState* stream = receiveStream(streamID);
  if (!stream || !stream->lastPlayedSequence || !stream->newestSequence) return 0;
  // From the last played sequence (or the one being released: its block is
  // in the playout once written, and before that counts as nothing) up to
  // the most advanced sequence any packet carried, whole or not, gap
  // or not: what is still on its way is only late, and plays in its slot.
  // Counting only the complete run after the last played, the cushion
  // reached what the reader has when everything is on time only in a call
  // that found every fragment of the newest sequences on time; under
  // jitter (up to half the buffer) with several fragments a sequence most
  // quarter seconds never saw one, and the cushion read a block short and
  // was slewed at -115 ppm for 20 s. A sequence is seen at its first
  // fragment far more often, and the sender never sends ahead of its
  // clock: nothing counted so is a surplus.
  const uint32_t from = stream->releasingSequence ? *stream->releasingSequence : *stream->lastPlayedSequence;
  const uint32_t ahead = *stream->newestSequence - from;
  return ahead <= kArrivingQueuedSequences ? static_cast<int64_t>(ahead) : 0;
}

// ---- Refresh.

int64_t CoreAudioPCMBridge::receiveBlockCapacity(uint32_t streamID) const {
  const ReceiveStreamState* stream = receiveStream(streamID);
  const bool hasJitter = stream && stream->hasJitter;
  const int64_t frames = hasJitter ? stream->jitter.blockFrames : packetFrameCount_;
  const int64_t rate = hasJitter ? stream->jitter.sampleRate : playbackSampleRate_;
  // The frames publishAssembly fills for the stream's packets (it truncates
  // a block at the Parts' 2880): at the playback rate, or at the stream's
  // own where a synchronised source's ring holds that.
  const int64_t converted = ResamplingMathPolicy::convertedFrameCount(frames, rate, playbackSampleRate_);
  const int64_t own = native::BandLimitedReader::fits(rate, playbackSampleRate_) ? frames : converted;
  return std::clamp<int64_t>(std::max(converted, own), 1, kRingBlockFrames);
}

bool CoreAudioPCMBridge::needsGrowth(const ReceiveSourceRuntime& source, int64_t targetBlocks, int64_t blockFrames,
                                     int64_t blockCapacity, SourceCapacity& grown) const {
  const int64_t b = std::max<int64_t>(blockFrames, 1);
  // A time target is held up to kMaxTimeTargetBlocks, the smallest playout
  // target always (a device buffer of many blocks asks two of them).
  const double blockSeconds = static_cast<double>(b) / static_cast<double>(std::max<int64_t>(playbackSampleRate_, 1));
  const int64_t t = std::clamp<int64_t>(targetBlocks, 1, std::max(kMaxTimeTargetBlocks, minimumPlayoutBlocks(blockSeconds)));
  const int64_t blocks = std::clamp<int64_t>(blockCapacity, 1, kRingBlockFrames);
  grown = {source.ringBlockCount, source.playoutFrameCapacity, std::max(blocks, source.ringBlockFrames)};
  const bool blocksGrow = blocks > source.ringBlockFrames;
  if (source.ringBlockCount - 1 >= t && source.playoutFrameCapacity / b - 2 >= t) return blocksGrow;
  const auto headroom = static_cast<int64_t>(
      std::ceil(static_cast<double>(std::max<int64_t>(playbackSampleRate_, 1)) * kGrowthHeadroomSeconds));
  const RuntimeCapacity c = runtimeCapacity(t * b, b, headroom);
  if (c.ringBlocks <= source.ringBlockCount && c.playoutFrames <= source.playoutFrameCapacity) return blocksGrow;
  grown.ringBlocks = std::max(c.ringBlocks, source.ringBlockCount);
  grown.playoutFrames = std::max(c.playoutFrames, source.playoutFrameCapacity);
  return true;
}

void CoreAudioPCMBridge::refreshReceiveRuntime(uint32_t streamID, int64_t minimumBlocks, bool force) {
  ReceiveSourceRuntime* source = receiveSource(streamID);
  if (!source) return;
  ReceiveStreamState* stream = receiveStream(streamID);
  const bool hasJitter = stream && stream->hasJitter;
  const int64_t depth = std::max<int64_t>(hasJitter ? stream->jitter.targetSequenceDepth : playbackBaseTargetBlocks_, 1);
  const int64_t base = (!automaticLatencyAdjustmentEnabled_ || force) ? depth : std::max(minimumBlocks, depth);
  const double blockSeconds = receiveBlockSeconds(streamID);
  const int64_t minimum = minimumPlayoutBlocks(blockSeconds);
  const auto autoIt = receiveAutoLatencyByStreamID_.find(streamID);
  const bool automatic = autoIt != receiveAutoLatencyByStreamID_.end() && autoIt->second;
  const bool adaptive = (!automaticLatencyAdjustmentEnabled_ || force) && automatic;
  // An automatic buffer starts at the least the playout holds and grows by
  // what the arrivals show this network needs (evaluateAdaptiveLatency):
  // the buffer it came with (40 ms from the application) says nothing of
  // the network, and a start above what is needed could only be played
  // away slowly or skipped with a click.
  const int64_t target = adaptive ? minimum : std::max(minimum, base);
  const int64_t frames = hasJitter ? stream->jitter.blockFrames : packetFrameCount_;
  int64_t headroom = 0;
  if (automatic) {
    const double bs = std::max(static_cast<double>(frames) / static_cast<double>(std::max<int64_t>(playbackSampleRate_, 1)),
                               0.0001);
    headroom = std::clamp<int64_t>(static_cast<int64_t>(std::ceil(5.0 / bs)), 8, kMaxAdaptiveExtraBlocks);
  }
  // Growth is never built here (this runs on the receive thread and the
  // drain): record the capacity wanted; a non-realtime pass builds it and
  // swaps it in. The current source serves meanwhile.
  SourceCapacity grown;
  const int64_t blockCapacity = receiveBlockCapacity(streamID);
  if (stream && needsGrowth(*source, target + headroom, frames, blockCapacity, grown)) {
    stream->wantedGrowthBlocks = target + headroom;
    stream->wantedGrowthFrames = frames;
    stream->wantedGrowthBlockCapacity = blockCapacity;
    receiveGrowthRequested_.store(true, std::memory_order_release);
  }
  source->applyLatencyTarget(target, frames, adaptive, minimum > base);
  source->blockPlayoutSeconds = std::max(blockSeconds, 0.0);
  source->playoutSampleRate = std::max<int64_t>(playbackSampleRate_, 1);
  const int64_t actual = source->actualLatencyBlocks;
  const int64_t m1 = std::max<int64_t>(minimum, 1);
  const int64_t upper = std::max<int64_t>(source->ring.capacity() - 1, m1);
  const int64_t realtimeTarget =
      minimum > kMaxTimeTargetBlocks ? m1 : std::min(std::max(actual, m1), std::min<int64_t>(upper, kMaxTimeTargetBlocks));
  source->setRealtimePlaybackTarget(realtimeTarget, frames);
  // The smallest buffer setting is held at what a clean link needs rather
  // than at the smallest target's whole blocks (four of 2.5 ms against a
  // 128-frame period, where a block and a period do on one clock): the
  // render measures the cushion with the rest counted as held. Every other
  // setting means what it says.
  const double settingSeconds = hasJitter ? stream->jitter.audioBufferSeconds : jitterBufferSeconds_;
  const bool floor = base < minimum && settingSeconds <= kSmallestBufferSeconds + 1e-9;
  // An automatic buffer on a synchronised source too: it starts at the
  // smallest target (the call and a period beside it, each rounded up to
  // blocks), which on one graph at 1024-frame periods and 10 ms packets
  // is six blocks (2880 frames) where the frames ahead at the calls ranged
  // over 448 and a call, a block and the margin (1528) played clean; the
  // rest was 28 ms of delay. What the controller adds for the arrivals'
  // lateness stays whole: counted as slack, a rise was written in as a gap
  // and skipped again at the next window.
  const bool automaticFloor = !floor && adaptive && source->syncEnabled;
  const int64_t b = source->playoutBlockFrames();
  source->floorTargetFrames = floor || automaticFloor ? target * b : 0;
  source->floorSettingFrames = floor ? base * b : 0;
  source->floorOnOneClockOnly = automaticFloor;
  source->cachedTotalPendingBlocks = std::max<int64_t>(totalPendingBlocks(streamID, source), 0);
  source->cachedArrivingQueuedFrames = source->syncEnabled ? arrivingQueuedSequences(streamID) * source->playoutBlockFrames() : 0;
  source->updatePrebuffering(hasJitter && stream->jitter.phase == StreamJitterPhase::filling,
                             source->cachedTotalPendingBlocks, now());
}

void CoreAudioPCMBridge::servicePendingReceiveGrowth() {
  if (!receiveGrowthRequested_.exchange(false, std::memory_order_acq_rel)) return;
  servicePendingConverters();
  // Take the wishes under the lock; build outside it; swap in under it.
  std::vector<GrowthJob> jobs;
  {
    std::lock_guard guard(lock_);
    for (auto& [id, stream] : receiveStreams_) {
      if (stream->wantedGrowthBlocks <= 0) continue;
      const auto it = receiveSourcesByStreamID_.find(id);
      if (it != receiveSourcesByStreamID_.end()) {
        jobs.push_back({id, it->second, stream->wantedGrowthBlocks, stream->wantedGrowthFrames,
                        stream->wantedGrowthBlockCapacity});
      }
      stream->wantedGrowthBlocks = stream->wantedGrowthFrames = stream->wantedGrowthBlockCapacity = 0;
    }
  }
  bool swapped = false;
  for (auto& job : jobs) {
    SourceCapacity capacity;
    int64_t ringRate = 0, playbackRate = 0;
    {
      std::lock_guard guard(lock_);
      if (!needsGrowth(*job.from, job.targetBlocks, job.blockFrames, job.blockCapacity, capacity)) continue;
      ringRate = job.from->ringSampleRate.get();
      playbackRate = playbackSampleRate_;
    }
    auto grown = makeReceiveSource(job.streamID, job.from->channelCount, capacity.ringBlocks, capacity.playoutFrames,
                                   capacity.blockFrames);
    if (ringRate >= 1 && ringRate != playbackRate && playbackRate >= 1) {
      // A ring that holds the stream at its own rate goes on at it in the
      // grown source: its reader's filter comes with it, not a tick later.
      auto filter = std::make_unique<native::BandLimitedReader>(
          std::min(grown->playout.channelCount(), ContinuousPlayoutBuffer::kMaxReadChannels),
          static_cast<double>(ringRate) / static_cast<double>(playbackRate));
      if (grown->playout.offerReadFilter(filter)) grown->ringSampleRate = ringRate;
    }
    std::lock_guard guard(lock_);
    const auto it = receiveSourcesByStreamID_.find(job.streamID);
    if (it == receiveSourcesByStreamID_.end() || it->second != job.from) {
      parkedReceiveSources_.push_back(std::move(grown));  // the stream moved on meanwhile
      continue;
    }
    grown->carryOverLatencyState(*job.from);
    grown->syncEnabled = job.from->syncEnabled.get();
    grown->setReceiveChannels(routedReceiveChannels(job.streamID));
    ReceiveEventReport detail;
    detail.hasDetail = true;
    detail.detail = {job.from->ringBlockCount, grown->ringBlockCount, job.from->playoutFrameCapacity,
                     grown->playoutFrameCapacity, std::clamp<int64_t>(job.targetBlocks, 1, kMaxTimeTargetBlocks)};
    installReceiveSource(job.streamID, std::move(grown));
    logReceiveEvent(ReceiveEvent::rxRuntimeTimeGrow, job.streamID, std::nullopt, std::nullopt, std::nullopt, &detail);
    refreshReceiveRuntime(job.streamID, 0, true);
    swapped = true;
  }
  if (swapped) {
    std::lock_guard guard(lock_);
    republishPlaybackSnapshot();
  }
  retireReceiveObjects();
}

std::shared_ptr<ReceiveSourceRuntime> CoreAudioPCMBridge::makeReceiveSource(uint32_t streamID, int64_t channels,
                                                                            int64_t ringBlocks, int64_t playoutFrames,
                                                                            int64_t blockFrames) const {
  if (receiveSourceBuildProbe_) receiveSourceBuildProbe_();
  return std::make_shared<ReceiveSourceRuntime>(streamID, channels, ringBlocks, playoutFrames, now(), blockFrames);
}

void CoreAudioPCMBridge::installReceiveSource(uint32_t streamID, std::shared_ptr<ReceiveSourceRuntime> source) {
  auto& slot = receiveSourcesByStreamID_[streamID];
  if (slot) parkedReceiveSources_.push_back(std::move(slot));
  slot = std::move(source);
}

void CoreAudioPCMBridge::retireReceiveObjects() {
  std::vector<std::unique_ptr<PlaybackRouteSnapshot>> snapshots;
  std::vector<std::shared_ptr<ReceiveSourceRuntime>> sources;
  std::vector<std::unique_ptr<ActiveStreamIDSnapshot>> streamIDs;
  {
    std::lock_guard guard(lock_);
    // Snapshots the render has moved past since the last publication: the
    // sources they alone still hold (the one a grown source replaced, with
    // all it had written) go now, not at the next route change.
    pruneRetainedPlaybackSnapshots();
    snapshots.swap(parkedPlaybackSnapshots_);
    sources.swap(parkedReceiveSources_);
    streamIDs.swap(parkedActiveStreamIDs_);
  }
  // A realtime reader may still be inside a snapshot (and through it a
  // source): the reclaimer frees each once every reader has moved on.
  for (auto& s : snapshots) reclaimer_.retire(std::move(s));
  for (auto& s : streamIDs) reclaimer_.retire(std::move(s));
  for (auto& s : sources) reclaimer_.retire(std::make_unique<std::shared_ptr<ReceiveSourceRuntime>>(std::move(s)));
}

// ---- Event log.

void CoreAudioPCMBridge::logReceiveEvent(ReceiveEvent event, uint32_t streamID, std::optional<uint32_t> expected,
                                         std::optional<uint32_t> candidate, std::optional<double> configuredSeconds,
                                         const ReceiveEventReport* detail) {
  ReceiveSourceRuntime* source = receiveSource(streamID);
  const double t = now();
  if (isBadNetworkReceiveEvent(event) && source) source->noteBadNetworkEvent(t);
  if (isThrottledReceiveEvent(event)) {
    const std::optional<uint32_t> keyExpected = event == ReceiveEvent::staleSequenceDrop ? expected : std::nullopt;
    if (receiveEventThrottle_.suppress(event, streamID, keyExpected, t)) return;
  }
  const ReceiveStreamState* stream = receiveStream(streamID);
  const bool hasJitter = stream && stream->hasJitter;
  ReceiveEventReport r = detail ? *detail : ReceiveEventReport{};
  r.event = event;
  r.streamID = streamID;
  r.expected = expected;
  r.candidate = candidate;
  r.queueBlocks = totalPendingBlocks(streamID, source);
  r.blockSeconds = receiveBlockSeconds(streamID);
  r.packetQueueBlocks = sequenceQueueCount(streamID);
  r.ringBlocks = source ? source->bufferedPlayoutBlocks() : 0;
  r.arrivalJitterMs = hasJitter ? stream->jitter.jitterSecondsEma * 1000.0 : 0;
  double configured = configuredSeconds ? *configuredSeconds
                                        : (hasJitter ? stream->jitter.audioBufferSeconds : jitterBufferSeconds_);
  if (configured < 0) configured = 0;
  r.configuredBufferMs = configured * 1000.0;
  r.actualLatencyBlocks = source ? source->actualLatencyBlocks.get() : 0;
  r.syncOn = !source || source->syncEnabled;
  receiveEvents_.push(r);
}

void CoreAudioPCMBridge::reportReceiveEvents() {
  std::array<ReceiveEventReport, ReceiveEventQueue::kCapacity> reports;
  std::vector<OpusDecoderCreated> created;
  uint64_t dropped = 0;
  size_t count = 0;
  {
    std::lock_guard guard(lock_);
    count = receiveEvents_.drain(reports, dropped);
    created.swap(opusDecoderCreatedReports_);
    opusDecoderCreatedReports_.reserve(created.capacity());
  }
  for (size_t i = 0; i < count; ++i) FileLogger::shared().log(reports[i].format(), "Receive");
  for (const OpusDecoderCreated& c : created) {
    FileLogger::shared().log("event=opus-decoder-created stream=" + std::to_string(c.streamID) + " channel=" +
                                 std::to_string(c.channel) + " sampleRate=" + std::to_string(c.sampleRate),
                             "CodecLifecycle");
  }
  if (dropped > 0) {
    FileLogger::shared().log("event=receive-events-dropped count=" + std::to_string(dropped), "Receive");
  }
}

// ---- Routing the realtime threads read.

void CoreAudioPCMBridge::publishActiveStreamIDs() {
  std::set<uint32_t> ids;
  activeStreamIDs_.clear();
  for (const auto& routes : receiveRoutes_) {
    for (const auto& r : routes) {
      if (r.streamID && ids.insert(*r.streamID).second) activeStreamIDs_.push_back(*r.streamID);
    }
  }
  for (const uint32_t id : activeStreamIDs_) {
    auto& stream = receiveStreams_[id];
    if (!stream) stream = std::make_unique<ReceiveStreamState>(id);
    receiveQueue_.addStream(id);
    // Room for the key the receive thread binds, so that it need not allocate.
    std::string& key = lastEndpointKeyByStreamID_[id];
    if (key.capacity() < PendingEndpointKeys::kKeyBytes) key.reserve(PendingEndpointKeys::kKeyBytes);
  }
  auto snapshot = std::make_unique<ActiveStreamIDSnapshot>(std::move(ids));
  const ActiveStreamIDSnapshot* old = activeStreamIDsAtomic_.exchange(snapshot.release(), std::memory_order_seq_cst);
  if (old) parkedActiveStreamIDs_.emplace_back(const_cast<ActiveStreamIDSnapshot*>(old));
  // An idle drain worker sleeps long: the first stream brings it back now.
  const size_t before = activeStreamCountAtomic_.exchange(activeStreamIDs_.size(), std::memory_order_relaxed);
  if (before == 0 && !activeStreamIDs_.empty() && playbackDrainWorker_) playbackDrainWorker_->wake();
}

void CoreAudioPCMBridge::republishPlaybackSnapshot() {
  std::vector<std::shared_ptr<ReceiveSourceRuntime>> slots;
  for (const uint32_t id : activeStreamIDs_) {
    const auto it = receiveSourcesByStreamID_.find(id);
    if (it != receiveSourcesByStreamID_.end()) slots.push_back(it->second);
  }
  std::array<std::vector<PlaybackRouteSlot>, 128> routeSlots;
  for (size_t i = 0; i < receiveRoutes_.size(); ++i) {
    for (const auto& r : receiveRoutes_[i]) {
      if (!r.streamID || r.receiveChannel < 1 || r.receiveChannel > 128) continue;
      const auto it = receiveSourcesByStreamID_.find(*r.streamID);
      if (it == receiveSourcesByStreamID_.end()) continue;
      routeSlots[i].push_back({it->second, r.receiveChannel - 1, r.gain, r.syncEnabled});
    }
  }
  publishPlaybackSnapshot(std::move(slots), std::move(routeSlots));
}

void CoreAudioPCMBridge::publishPlaybackSnapshot(std::vector<std::shared_ptr<ReceiveSourceRuntime>> slots,
                                                 std::array<std::vector<PlaybackRouteSlot>, 128> routeSlots) {
  playbackPublishGeneration_ += 1;
  auto snapshot =
      std::make_unique<PlaybackRouteSnapshot>(playbackPublishGeneration_, std::move(slots), std::move(routeSlots));
  playbackSnapshotPointer_.store(snapshot.get(), std::memory_order_seq_cst);
  retainedPlaybackSnapshots_.push_back(std::move(snapshot));
  pruneRetainedPlaybackSnapshots();
}

void CoreAudioPCMBridge::pruneRetainedPlaybackSnapshots() {
  const uint64_t observed = renderObservedPlaybackGeneration_.load(std::memory_order_acquire);
  // Prune what the render has moved past; the newest always stays.
  size_t n = 0;
  while (n + 1 < retainedPlaybackSnapshots_.size() && retainedPlaybackSnapshots_[n]->generation < observed) ++n;
  for (size_t i = 0; i < n; ++i) parkedPlaybackSnapshots_.push_back(std::move(retainedPlaybackSnapshots_[i]));
  retainedPlaybackSnapshots_.erase(retainedPlaybackSnapshots_.begin(), retainedPlaybackSnapshots_.begin() + static_cast<std::ptrdiff_t>(n));
  // Cap: the oldest go, but never the one the render announced it reads.
  const PlaybackRouteSnapshot* announced = renderAnnouncedPlaybackSnapshot_.load(std::memory_order_seq_cst);
  for (size_t i = 0; retainedPlaybackSnapshots_.size() > kRetainedPlaybackSnapshotLimit &&
                     i + 1 < retainedPlaybackSnapshots_.size();) {
    if (retainedPlaybackSnapshots_[i].get() == announced) {
      ++i;
      continue;
    }
    parkedPlaybackSnapshots_.push_back(std::move(retainedPlaybackSnapshots_[i]));
    retainedPlaybackSnapshots_.erase(retainedPlaybackSnapshots_.begin() + static_cast<std::ptrdiff_t>(i));
  }
}

const PlaybackRouteSnapshot* CoreAudioPCMBridge::acquirePlaybackSnapshot() noexcept {
  const PlaybackRouteSnapshot* s = playbackSnapshotPointer_.load(std::memory_order_seq_cst);
  for (;;) {
    renderAnnouncedPlaybackSnapshot_.store(s, std::memory_order_seq_cst);
    const PlaybackRouteSnapshot* again = playbackSnapshotPointer_.load(std::memory_order_seq_cst);
    if (again == s) break;
    s = again;
  }
  if (s) renderObservedPlaybackGeneration_.store(s->generation, std::memory_order_release);
  return s;
}

// ---- Queries.

int64_t CoreAudioPCMBridge::queuedSequenceCount(std::optional<uint32_t> streamID) const {
  std::lock_guard guard(lock_);
  return streamID ? sequenceQueueCount(*streamID) : static_cast<int64_t>(receiveQueue_.size());
}

int64_t CoreAudioPCMBridge::playoutBufferedFrames(uint32_t streamID) const {
  std::lock_guard guard(lock_);
  const auto* s = receiveSource(streamID);
  return s ? std::max<int64_t>(s->playout.writeFrame() - s->playout.readFrameWhole(), 0) : -1;
}

int64_t CoreAudioPCMBridge::receivePlayoutSampleRate(uint32_t streamID) const {
  std::lock_guard guard(lock_);
  const auto* s = receiveSource(streamID);
  return s ? s->playoutSampleRate.get() : -1;
}

int64_t CoreAudioPCMBridge::receivePlayoutFrameCapacity(uint32_t streamID) const {
  std::lock_guard guard(lock_);
  const auto* s = receiveSource(streamID);
  return s ? s->playoutFrameCapacity : -1;
}

int64_t CoreAudioPCMBridge::receiveRingBlockCount(uint32_t streamID) const {
  std::lock_guard guard(lock_);
  const auto* s = receiveSource(streamID);
  return s ? s->ringBlockCount : -1;
}

int64_t CoreAudioPCMBridge::receiveChannelCount(uint32_t streamID) const {
  std::lock_guard guard(lock_);
  const auto* s = receiveSource(streamID);
  return s ? s->channelCount : -1;
}

int64_t CoreAudioPCMBridge::resamplerCount() const {
  std::lock_guard guard(lock_);
  int64_t n = 0;
  for (const auto& [id, stream] : receiveStreams_) {
    for (const auto& c : stream->playoutConverters) n += c ? 1 : 0;
  }
  return n;
}

CoreAudioPCMBridge::PlayoutCounters CoreAudioPCMBridge::playoutCounters() const {
  std::lock_guard guard(lock_);
  return {rtPlayedFrameCount_.load(std::memory_order_relaxed),
          rtUnderrunFrameCount_.load(std::memory_order_relaxed),
          rtConcealedFrameCount_.load(std::memory_order_relaxed),
          rtJitterConcealCount_.load(std::memory_order_relaxed),
          rtSilenceFilledFrameCount_.load(std::memory_order_relaxed),
          partialAssemblyLatePlayoutCountAtomic_.load(std::memory_order_relaxed),
          concealedFrameCount_,
          assembledFrameCount_};
}

std::optional<uint32_t> CoreAudioPCMBridge::lastPlayedSequence(uint32_t streamID) const {
  std::lock_guard guard(lock_);
  const ReceiveStreamState* s = receiveStream(streamID);
  return s ? s->lastPlayedSequence : std::nullopt;
}

double CoreAudioPCMBridge::playbackRatio(uint32_t streamID) const {
  std::lock_guard guard(lock_);
  const ReceiveSourceRuntime* s = receiveSource(streamID);
  return s ? s->smoothedPlaybackRatio.get() : 0.0;
}

CoreAudioPCMBridge::ReceiveCounters CoreAudioPCMBridge::receiveCounters() const {
  std::lock_guard guard(lock_);
  return {receivedPacketCount_, droppedFragmentCount_, overrunSequenceCount_, recoveryDuplicatePacketCount_,
          assemblyExhaustedDropCount_};
}

}  // namespace ardvex::engine
