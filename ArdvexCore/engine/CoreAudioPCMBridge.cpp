// Construction, start, stop, timers, the playback-drain worker and the
// outbound-queue rule.

#include "ArdvexCore/engine/CoreAudioPCMBridge.h"

#include <sys/random.h>

#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <mutex>

#include "ArdvexCore/engine/PCMBridgeError.h"
#include "ArdvexCore/policies/FileLogger.h"
#include "ArdvexCore/wire/NativeClock.h"
#include "platform/audio/AudioHardware.h"
#include "platform/crypto/SecureRandom.h"
#include "platform/dispatch/WeakOwner.h"

namespace ardvex::engine {
namespace {

using namespace std::chrono_literals;

// Uniform over 1 ... 2^32 - 1: draws until the value is not 0.
uint32_t randomStreamID() {
  for (;;) {
    uint32_t value = 0;
    const ssize_t got = ::getrandom(&value, sizeof value, 0);
    if (got != static_cast<ssize_t>(sizeof value)) {
      if (got < 0 && errno == EINTR) continue;
      // getrandom is absent or refused: the library generator, never a weak one.
      std::array<uint8_t, 4> bytes{};
      if (!platform::fillSecureRandom(bytes)) std::abort();
      value = static_cast<uint32_t>(bytes[0]) | static_cast<uint32_t>(bytes[1]) << 8 |
              static_cast<uint32_t>(bytes[2]) << 16 | static_cast<uint32_t>(bytes[3]) << 24;
    }
    if (value != 0) return value;
  }
}

}  // namespace

std::shared_ptr<CoreAudioPCMBridge> CoreAudioPCMBridge::create() { return create(Options{}); }

std::shared_ptr<CoreAudioPCMBridge> CoreAudioPCMBridge::create(Options options) {
  return std::shared_ptr<CoreAudioPCMBridge>(new CoreAudioPCMBridge(std::move(options)));
}

CoreAudioPCMBridge::CoreAudioPCMBridge(Options options)
    : clock_(options.clock ? std::move(options.clock) : std::function<double()>(&wire::NativeClock::monotonicSeconds)),
      runTicks_(options.runTicks),
      streamID_(randomStreamID()),
      sendMap_(kChannels),
      captureSamplesScratch_(static_cast<size_t>(kChannels * kMaxFrames), 0.0f),
      packetScratch_(static_cast<size_t>(kPacketBufferBytes), 0) {
  for (int64_t i = 0; i < kChannels; ++i) sendMap_[static_cast<size_t>(i)] = static_cast<int>(i + 1);
  pendingPreparedAudioSends_.reserve(kMaxPendingOutboundItems);
  pendingPreparedAudioFlushScratch_.reserve(kMaxPendingOutboundItems);
  pendingPreparedKeptScratch_.reserve(kMaxPendingOutboundItems);
  pendingLevelSends_.reserve(kMaxPendingLevelItems);
  pendingLevelFlushScratch_.reserve(kMaxPendingLevelItems);
  batchScratch_.reserve(kMaxPendingOutboundItems);
  levelBatchScratch_.reserve(kMaxPendingLevelItems);
  decodedPlaybackPacketsScratch_.reserve(4);
  opusDecoderCreatedReports_.reserve(1024);
  opusDecodeChannelScratch_.assign(static_cast<size_t>(kMaxFrames), 0.0f);
  opusDecodePool_ = std::make_unique<native::ParallelFor>("Ardvex.PCMCore.OpusDecode");
}

CoreAudioPCMBridge::~CoreAudioPCMBridge() {
  receiveStoreWorker_.stop();
  // The owner stops the engine first; what is left to free has no reader.
  delete activeStreamIDsAtomic_.exchange(nullptr);
  playbackSnapshotPointer_.store(nullptr);
  renderAnnouncedPlaybackSnapshot_.store(nullptr);
  outboundBucketRingsAtomic_.store(nullptr);
  outboundDrainWorkerPointer_.store(nullptr);
  playbackDrainWorkerAtomic_.store(nullptr);
}

void CoreAudioPCMBridge::setDeviceIDs(uint32_t input, uint32_t output) {
  std::lock_guard guard(lock_);
  inputDeviceID_ = input;
  outputDeviceID_ = output;
  ioInputDeviceID_.store(input, std::memory_order_relaxed);
  ioOutputDeviceID_.store(output, std::memory_order_relaxed);
}


std::optional<int64_t> CoreAudioPCMBridge::deviceBufferFrameSize(uint32_t deviceID) {
  const audio::AudioPropertyAddress address = audio::globalProperty(audio::AudioDeviceProperty::kBufferFrameSize);
  if (!audio::hasProperty(deviceID, address)) return std::nullopt;
  uint32_t frames = 0;
  uint32_t size = sizeof frames;
  if (audio::getPropertyData(deviceID, address, &size, &frames) != audio::kAudioOK || size != sizeof frames) {
    return std::nullopt;
  }
  return frames;
}

CoreAudioPCMBridge::HALCallbackCounters CoreAudioPCMBridge::halCallbackCounters() const {
  return {rtHALInputIrregularCallbackCount_.load(std::memory_order_relaxed),
          rtHALOutputIrregularCallbackCount_.load(std::memory_order_relaxed),
          rtHALRenderErrorCount_.load(std::memory_order_relaxed),
          rtHALOutputCallbackCount_.load(std::memory_order_relaxed),
          rtHALOutputFrameCount_.load(std::memory_order_relaxed),
          rtHALOutputLatestFrameCount_.load(std::memory_order_relaxed)};
}

uint32_t CoreAudioPCMBridge::inputDeviceID() const {
  std::lock_guard guard(lock_);
  return inputDeviceID_;
}

uint32_t CoreAudioPCMBridge::outputDeviceID() const {
  std::lock_guard guard(lock_);
  return outputDeviceID_;
}

std::optional<audio::AudioDeviceIOProcID> CoreAudioPCMBridge::inputIOProcID() const {
  std::lock_guard guard(lock_);
  return inputIOProcID_;
}

std::optional<audio::AudioDeviceIOProcID> CoreAudioPCMBridge::outputIOProcID() const {
  std::lock_guard guard(lock_);
  return outputIOProcID_;
}

bool CoreAudioPCMBridge::isRunning() const {
  std::lock_guard guard(lock_);
  return running_;
}

void CoreAudioPCMBridge::setCaptureSampleRate(int64_t rate) {
  const int64_t captureRate = std::max<int64_t>(1, rate);
  // Session runtimes are sized for one capture rate (the packet time in
  // capture frames, the converters). New ones are built here, outside the
  // lock: priming converters takes milliseconds.
  std::vector<std::pair<const TransmitSessionRuntime*, std::unique_ptr<TransmitSessionRuntime>>> rebuilt;
  {
    std::vector<std::pair<const TransmitSessionRuntime*, PCMTransmitSessionConfig>> stale;
    {
      std::lock_guard guard(lock_);
      captureSampleRate_ = captureRate;
      captureSampleRateAtomic_.store(captureRate, std::memory_order_relaxed);
      fanoutPlan_ = planFanout(activeTransmitDestinations_, captureSampleRate_);
      for (const auto& [id, runtime] : transmitSessionRuntimes_) {
        if (runtime->captureSampleRate != captureRate) stale.emplace_back(runtime.get(), runtime->config);
      }
    }
    for (auto& [old, config] : stale) {
      rebuilt.emplace_back(old, std::make_unique<TransmitSessionRuntime>(config, captureRate));
    }
  }
  std::vector<std::unique_ptr<TransmitSessionRuntime>> replaced;
  {
    std::lock_guard guard(lock_);
    for (auto& [old, fresh] : rebuilt) {
      const auto it = transmitSessionRuntimes_.find(fresh->sessionID);
      if (it == transmitSessionRuntimes_.end() || it->second.get() != old) continue;  // replaced meanwhile
      fresh->sequence = old->sequence;
      fresh->levelSequence = old->levelSequence;
      fresh->packetTimesEmitted = old->packetTimesEmitted;
      std::swap(fresh->retainBuffer, it->second->retainBuffer);
      for (auto& [sid, d] : transmitDestinationsBySessionID_) {
        if (d->session == old) d->session = fresh.get();
      }
      std::erase_if(pendingPreparedAudioSends_, [stale = old](const PendingPreparedAudioSend& p) { return p.session == stale; });
      std::erase_if(pendingLevelSends_, [stale = old](const PendingLevelSend& p) { return p.session == stale; });
      replaced.push_back(std::exchange(it->second, std::move(fresh)));
    }
  }
  // The outbound thread may be flushing datagrams that point at them.
  for (auto& r : replaced) reclaimer_.retire(std::move(r));
}

// ---- Start and stop.

void CoreAudioPCMBridge::start(uint32_t inputDeviceID, uint32_t outputDeviceID) {
  stop();
  setDeviceIDs(inputDeviceID, outputDeviceID);
  const audio::AudioDeviceIOProcID inputProc = createAndStartIOProc(inputDeviceID);
  audio::AudioDeviceIOProcID outputProc = inputProc;
  if (outputDeviceID != inputDeviceID) {
    {
      std::lock_guard guard(lock_);
      inputIOProcID_ = inputProc;
    }
    try {
      outputProc = createAndStartIOProc(outputDeviceID);
    } catch (...) {
      stopAndDestroyIOProc(inputDeviceID, inputProc);
      std::lock_guard guard(lock_);
      inputIOProcID_.reset();
      throw;
    }
  }
  {
    std::lock_guard guard(lock_);
    inputIOProcID_ = inputProc;
    outputIOProcID_ = outputProc;
  }
  startRuntime();
  if (onStatus) onStatus("PCM Core Audio started");
}

void CoreAudioPCMBridge::attachToAudioUnit(uint32_t inputDeviceID, uint32_t outputDeviceID) {
  stop();
  setDeviceIDs(inputDeviceID, outputDeviceID);
  startRuntime();
  if (onStatus) onStatus("PCM runtime attached to HAL AudioUnit");
}

void CoreAudioPCMBridge::startRuntime() {
  if (runTicks_) startDiagnosticsTimer();
  startMetersTimer();
  startPlaybackDrainWorker();
  receiveStoreWorker_.start();
  restartOutbound();
  if (runTicks_) startNACKEmissionTimer();
  std::lock_guard guard(lock_);
  running_ = true;
}

void CoreAudioPCMBridge::stop() {
  std::optional<audio::AudioDeviceIOProcID> inputProc;
  std::optional<audio::AudioDeviceIOProcID> outputProc;
  uint32_t inputDevice = 0;
  uint32_t outputDevice = 0;
  {
    std::lock_guard guard(lock_);
    inputProc = inputIOProcID_;
    outputProc = outputIOProcID_;
    inputDevice = inputDeviceID_;
    outputDevice = outputDeviceID_;
  }
  // 1-3. After these return no I/O proc call runs any more.
  if (inputProc) stopAndDestroyIOProc(inputDevice, *inputProc);
  if (outputProc && outputDevice != inputDevice) stopAndDestroyIOProc(outputDevice, *outputProc);
  {
    std::lock_guard guard(lock_);
    inputIOProcID_.reset();
    outputIOProcID_.reset();
    // 4. Receive tables: queues back to the pool, per-stream state, the
    // sources (a route update after the next start prepares fresh ones),
    // played history, loss bookkeeping, event throttles; then the transmit
    // ones. The streams' endpoint keys stay: the transport names an
    // endpoint only when it changes, so a key forgotten here would leave a
    // stream without loss requests after every restart.
    receiveQueue_.forEachStream([this](uint32_t id) {
      while (PacketAssembly* a = receiveQueue_.oldest(id)) recyclePacketAssembly(a);
    });
    for (auto& [id, stream] : receiveStreams_) {
      stream->lastPlayedSequence.reset();
      stream->clearPlayed();
      stream->mayHoldStale = false;
      stream->newestSequence.reset();
      stream->holesOpened = {};
      stream->hasJitter = false;
      stream->releasedPacketCount = 0;
      stream->cumulativeQueueWaitSeconds = 0;
    }
    for (auto& [id, source] : receiveSourcesByStreamID_) parkedReceiveSources_.push_back(std::move(source));
    receiveSourcesByStreamID_.clear();
    previousReceiveDiagnostics_.clear();
    rxGapTracker_.reset();
    forgetPlayedHistory(nullptr);
    receiveEventThrottle_.clear();
    transmitDestinationsBySessionID_.clear();
    for (auto& [id, runtime] : transmitSessionRuntimes_) runtime->retainBuffer.removeAll();
    activeTransmitDestinations_.clear();
    fanoutPlan_ = planFanout(activeTransmitDestinations_, captureSampleRate_);
    publishActiveTransmitBuckets();
  }
  // 5. Decode state: converters, carries, decoders; and the snapshot the
  // render reads (the render has stopped with the procs).
  {
    std::lock_guard decodeGuard(decodeLock_);
    std::lock_guard guard(lock_);
    for (auto& [id, stream] : receiveStreams_) {
      for (auto& c : stream->playoutConverters) {
        if (c) retiredConvertersUnderLock_.push_back(std::move(c));
      }
      stream->playoutConverterRate = stream->playoutConverterTarget = stream->wantedConverterRate = 0;
      stream->playoutCarry = stream->playoutCarryRate = stream->playoutCarryTarget = 0;
      stream->lastOpusDecodedSequence.reset();
      stream->lastOpusDecodedTimestamp.reset();
      stream->opusDecodedChannels = {};
    }
    opusDecoders_.clear();
    playbackSnapshotPointer_.store(nullptr, std::memory_order_seq_cst);
    for (auto& s : retainedPlaybackSnapshots_) parkedPlaybackSnapshots_.push_back(std::move(s));
    retainedPlaybackSnapshots_.clear();
  }
  {
    std::vector<std::unique_ptr<VResampler>> retired;
    {
      std::lock_guard guard(lock_);
      retired.swap(retiredConvertersUnderLock_);
    }
  }
  retireReceiveObjects();
  // 6. Timers: cancel waits for nothing, and their handlers hold us weakly.
  // The two on the diagnostics queue go on it, where the loss-request
  // cadence is rescheduled, so the pointer is never read while it changes.
  diagnosticsQueue_.sync([this] {
    diagnosticsTimer_.reset();
    nackEmissionTimer_.reset();
  });
  // The meters' handler may be running on its queue: once the reset there
  // is done, none runs again, and the owner may clear the levels callback.
  metersQueue_.sync([this] { metersTimer_.reset(); });
  // 7.
  if (playbackDrainWorker_) playbackDrainWorker_->stop();
  receiveStoreWorker_.stop();
  // 8.
  performOnOutboundQueue([this] { tearDownOutbound(); });
  // 9. No producer (procs destroyed) and no consumer (worker stopped) runs.
  resetCaptureRing();
  // 10. The render's and the drain's counters start again; the others
  // keep counting across restarts.
  for (auto* counter : {&rtPlayedFrameCount_, &rtUnderrunFrameCount_, &rtConcealedFrameCount_,
                        &rtCaptureOverrunCount_, &rtPlaybackOverrunCount_, &rtPlaybackDrainSkipCount_,
                        &playbackCorrectionDropCount_}) {
    counter->store(0, std::memory_order_relaxed);
  }
  rtInputPeakBits_.store(0, std::memory_order_relaxed);
  rtOutputPeakBits_.store(0, std::memory_order_relaxed);
  for (auto& cell : rtLocalLevelBits_) cell.store(0, std::memory_order_relaxed);
  // 11. The playback base target from the largest per-stream buffer (the
  // default one without any).
  {
    std::lock_guard guard(lock_);
    recomputePlaybackBaseTarget();
    running_ = false;
  }
  // 12.
  if (const ActiveStreamIDSnapshot* old = activeStreamIDsAtomic_.exchange(nullptr, std::memory_order_seq_cst)) {
    reclaimer_.retire(std::unique_ptr<ActiveStreamIDSnapshot>(const_cast<ActiveStreamIDSnapshot*>(old)));
  }
  activeTransmitBucketsAtomic_.store(0, std::memory_order_release);
  // 13, 14.
  playbackOutputActiveAtomic_.store(false, std::memory_order_release);
  outboundEncodeOverBudgetCountAtomic_.store(0, std::memory_order_relaxed);
  outboundMaxEncodeMsBitsAtomic_.store(0, std::memory_order_relaxed);
  reclaimer_.collect();
}

// ---- Timers.

void CoreAudioPCMBridge::startDiagnosticsTimer() {
  diagnosticsTimer_ = std::make_unique<platform::DispatchTimer>(
      diagnosticsQueue_, platform::weakly(shared_from_this(), [](CoreAudioPCMBridge& b) { b.diagnosticsTick(); }));
  diagnosticsTimer_->schedule(1s, 1s);
}

void CoreAudioPCMBridge::startMetersTimer() {
  metersTimer_ = std::make_unique<platform::DispatchTimer>(
      metersQueue_, platform::weakly(shared_from_this(), [](CoreAudioPCMBridge& b) { b.publishLocalLevels(); }));
  metersTimer_->schedule(50ms, 50ms);
}

void CoreAudioPCMBridge::startNACKEmissionTimer() {
  // Loss requests, and the receive sources the realtime paths asked to grow.
  // Made on the diagnostics queue, the only place that reschedules it.
  auto timer = std::make_unique<platform::DispatchTimer>(
      diagnosticsQueue_, platform::weakly(shared_from_this(), [](CoreAudioPCMBridge& b) { b.emitNACKRequests(); }));
  diagnosticsQueue_.sync([this, &timer] {
    nackEmissionTimer_ = std::move(timer);
    nackEmissionTimer_->schedule(10ms, 10ms);
  });
}

void CoreAudioPCMBridge::rescheduleNACKEmission(bool active) {
  if (!nackEmissionTimer_) return;
  const auto interval = active ? std::chrono::nanoseconds(10ms) : std::chrono::nanoseconds(1s);
  nackEmissionTimer_->schedule(interval, interval);
}

void CoreAudioPCMBridge::diagnosticsTick() {
  runDiagnosticsTick();
  reportRealtimeEvents();
  reportNACKReplays();
  reportReceiveEvents();
  serviceAssemblyReserve();
  servicePendingReceiveGrowth();
  retireReceiveObjects();
  reclaimer_.collect();
}

// ---- Playback-drain worker.

void CoreAudioPCMBridge::startPlaybackDrainWorker() {
  if (playbackDrainWorker_) playbackDrainWorker_->stop();
  drainWorkerParked_.store(false, std::memory_order_relaxed);
  if (!playbackDrainWorker_) {
    std::weak_ptr<CoreAudioPCMBridge> weak = weak_from_this();
    playbackDrainWorker_ = std::make_unique<native::RealtimeWorkerThread>(
        "Ardvex.PCMCore.PlaybackDrain.RT", 2'000'000, 96, -1, [weak] {
          if (auto bridge = weak.lock()) bridge->playbackDrainTick();
        });
    playbackDrainWorkerAtomic_.store(playbackDrainWorker_.get(), std::memory_order_release);
  }
  playbackDrainWorker_->start();
}

void CoreAudioPCMBridge::playbackDrainTick() {
  drainWorkerParked_.store(false, std::memory_order_relaxed);
  if (!lock_.try_lock()) {
    rtPlaybackDrainSkipCount_.fetch_add(1, std::memory_order_relaxed);
    scheduleNextDrainWake(false);
    return;
  }
  {
    RealtimeReclaimer::ReadSection section(reclaimer_, kDrainReader);
    drainPlaybackQueue();
  }
  // With nothing queued a turn has nothing to do until an arrival, and the
  // ingress drains what completes on arrival: the worker sleeps until a
  // receive burst leaves something queued (receiveBurstEnded). The credit
  // a sleeping worker does not accrue comes to the same when it next does,
  // being the time since its last accrual, capped.
  // It parks after a few empty turns in a row only: where bursts often
  // leave a sequence the credit holds back, parking would cost a wake-up
  // more per such burst (the receive thread's, then the turn on the period).
  const bool holds = receiveQueue_.size() != 0;
  receiveQueueHoldsSequences_.store(holds, std::memory_order_relaxed);
  emptyDrainTurns_ = holds ? 0 : emptyDrainTurns_ + 1;
  const bool park = emptyDrainTurns_ >= kEmptyTurnsBeforeParking && receiveBurstEndsKnown_.load(std::memory_order_relaxed);
  // Stored under the lock: an ingress that queues after this turn took the
  // lock after it, so its burst's end sees the worker parked.
  if (park) drainWorkerParked_.store(true, std::memory_order_relaxed);
  lock_.unlock();
  scheduleNextDrainWake(park);
}

void CoreAudioPCMBridge::receiveBurstEnded() noexcept {
  receiveBurstEndsKnown_.store(true, std::memory_order_relaxed);
  // Both were written under the bridge lock, which this thread's ingress
  // took after them.
  if (!receiveQueueHoldsSequences_.load(std::memory_order_relaxed)) return;
  if (!drainWorkerParked_.exchange(false, std::memory_order_relaxed)) return;
  if (auto* worker = playbackDrainWorkerAtomic_.load(std::memory_order_acquire)) worker->wake();
}

// The worker's turn comes once per device period, a quarter period before
// the render (at least 0.25 ms, at most 1 ms): the render then finds what
// this turn released, and a wait that ended during the period is acted on
// in time for it. Whatever completes on arrival the ingress drains at once;
// this turn serves waits that end and credit that accrues, which a 2 ms
// backstop served at a phase unrelated to the render and, against 128-frame
// periods, a third more often. With no render running (no output, a
// stopped device, a test that steps its own), the backstop as before.
// With no stream to drain (an engine that only sends) it waits ten
// backstops; the route update that brings the first stream wakes it.
// Parked (nothing queued, the receive thread wakes it when a burst leaves
// something), it waits fifty, a watchdog only.
void CoreAudioPCMBridge::scheduleNextDrainWake(bool parked) {
  native::RealtimeWorkerThread* worker = native::RealtimeWorkerThread::current();
  if (!worker) return;
  if (parked || activeStreamCountAtomic_.load(std::memory_order_relaxed) == 0) {
    const uint64_t backstops = parked ? 50 : 10;
    worker->setNextWaitDeadline(native::RealtimeWorkerThread::monotonicNanos() +
                                backstops * worker->backstopPeriodNs());
    return;
  }
  const uint64_t renderStart = rtRenderStartNanos_.load(std::memory_order_relaxed);
  const uint64_t period = rtRenderPeriodNanos_.load(std::memory_order_relaxed);
  const uint64_t now = native::RealtimeWorkerThread::monotonicNanos();
  if (renderStart == 0 || period == 0 || now > renderStart + 2 * period) return;
  const uint64_t lead = std::clamp<uint64_t>(period / 4, 250'000, 1'000'000);
  if (lead >= period) return;
  uint64_t next = renderStart + period - lead;
  while (next <= now) next += period;
  worker->setNextWaitDeadline(next);
}

void CoreAudioPCMBridge::noteRenderCycle(int64_t frames) {
  const int64_t rate = std::max<int64_t>(playbackSampleRateAtomic_.load(std::memory_order_relaxed), 1);
  rtRenderPeriodNanos_.store(static_cast<uint64_t>(frames) * 1'000'000'000u / static_cast<uint64_t>(rate),
                             std::memory_order_relaxed);
  rtRenderStartNanos_.store(native::RealtimeWorkerThread::monotonicNanos(), std::memory_order_relaxed);
}

// ---- Outbound queue.

void CoreAudioPCMBridge::performOnOutboundQueue(const std::function<void()>& work) {
  // sync runs inline when already on the queue, so a restart or teardown
  // issued from outbound work cannot deadlock.
  outboundQueue_.sync([&work] { work(); });
}

void CoreAudioPCMBridge::restartOutbound() {
  performOnOutboundQueue([this] { resetOutboundRuntime(); });
}

void CoreAudioPCMBridge::tearDownOutbound() {
  outboundTimerGeneration_.fetch_add(1, std::memory_order_acq_rel);
  preparedSendGeneration_.fetch_add(1, std::memory_order_relaxed);
  native::RealtimeWorkerThread* published = outboundDrainWorkerPointer_.exchange(nullptr, std::memory_order_seq_cst);
  (void)published;  // the same object as outboundDrainWorker_
  if (outboundDrainWorker_) {
    outboundDrainWorker_->stop();
    // The capture path may still hold the pointer it loaded: free it only
    // once the capture reader has left that section.
    reclaimer_.retire(std::move(outboundDrainWorker_));
  }
  {
    std::lock_guard guard(lock_);
    pendingPreparedAudioSends_.clear();
    pendingPreparedAudioFlushScratch_.clear();
    pendingPreparedKeptScratch_.clear();
    pendingLevelSends_.clear();
    pendingLevelFlushScratch_.clear();
    if (outboundBucketRings_) {
      for (const auto& ring : outboundBucketRings_->rings) ring->reset();
    }
  }
}

// ---- Transmit runtime accessors.

void CoreAudioPCMBridge::setTransmitSequences(const std::string& sessionID, uint32_t sequence, uint32_t levelSequence) {
  std::lock_guard guard(lock_);
  const auto it = transmitSessionRuntimes_.find(sessionID);
  if (it == transmitSessionRuntimes_.end()) {
    presetSequencesBySessionID_[sessionID] = {sequence, levelSequence};
    return;
  }
  it->second->sequence = sequence;
  it->second->levelSequence = levelSequence;
}

PCMTransmitRuntimeDebugState CoreAudioPCMBridge::transmitRuntimeDebugState() const {
  std::lock_guard guard(lock_);
  PCMTransmitRuntimeDebugState state;
  for (const auto& s : transmitSessions_) state.sessionIDs.push_back(s.sessionID);
  state.activeDestinationCount = static_cast<int64_t>(activeTransmitDestinations_.size());
  for (const auto& s : activeTransmitSessions_) {
    state.activeChannelCount += static_cast<int64_t>(s.activeTransmitChannels.size());
  }
  for (const auto& [id, d] : transmitDestinationsBySessionID_) {
    state.sendBucketsBySessionID[id] = std::string(rawValue(d->sendBucket));
    state.destinationUpdateCountsBySessionID[id] = d->updateCount;
  }
  for (const auto& [id, runtime] : transmitSessionRuntimes_) {
    state.sequenceBySessionID[id] = runtime->sequence;
    state.levelSequenceBySessionID[id] = runtime->levelSequence;
  }
  for (const auto& [id, preset] : presetSequencesBySessionID_) {
    state.sequenceBySessionID.try_emplace(id, preset.first);
    state.levelSequenceBySessionID.try_emplace(id, preset.second);
  }
  return state;
}

std::vector<PCMRetainEntry> CoreAudioPCMBridge::retainedPackets(const std::string& sessionID, uint32_t sequence) const {
  std::lock_guard guard(lock_);
  const auto it = transmitSessionRuntimes_.find(sessionID);
  if (it == transmitSessionRuntimes_.end()) return {};
  return it->second->retainBuffer.entriesForSequence(sequence);
}

void CoreAudioPCMBridge::updatePeerRTT(const std::string& endpointKey, double seconds) {
  peerRTTTracker_.update(endpointKey, seconds);
}

std::optional<double> CoreAudioPCMBridge::peerRTT(const std::string& endpointKey) const {
  return peerRTTTracker_.srtt(endpointKey);
}

CoreAudioPCMBridge::TransmitCounters CoreAudioPCMBridge::transmitCounters() const {
  TransmitCounters c;
  c.outboundOverflowCount = outboundOverflowCount_.load(std::memory_order_relaxed);
  c.sentPacketCount = sentPacketCount_.load(std::memory_order_relaxed);
  c.fanoutChunksProduced = fanoutChunksProduced_.load(std::memory_order_relaxed);
  c.drainChunksProcessed = drainChunksProcessed_.load(std::memory_order_relaxed);
  c.txInstrumentationPacketCount = txInstrumentationPacketCount_.load(std::memory_order_relaxed);
  c.resamplerFrameMismatchCount = resamplerFrameMismatchCount_.load(std::memory_order_relaxed);
  c.sendPoolFallbackCount = outboundSendPool_.fallbackAllocationCount();
  c.captureOverrunCount = rtCaptureOverrunCount_.load(std::memory_order_relaxed);
  c.encodeOverBudgetCount = outboundEncodeOverBudgetCountAtomic_.load(std::memory_order_relaxed);
  return c;
}

// ---- Reports the realtime paths left behind. Diagnostics queue.

void CoreAudioPCMBridge::reportRealtimeEvents() {
  std::array<RealtimeReport, RealtimeReportQueue::kCapacity> reports;
  uint64_t dropped = 0;
  size_t count = 0;
  {
    std::lock_guard guard(lock_);
    count = realtimeReports_.drain(reports, dropped);
  }
  char line[512];
  for (size_t i = 0; i < count; ++i) {
    const RealtimeReport& r = reports[i];
    const std::string session(r.sessionIDView());
    switch (r.kind) {
      case RealtimeReport::Kind::encodeBudgetOverrun:
        std::snprintf(line, sizeof line,
                      "event=encode-budget-overrun bucket=%s perBlockMs=%.2f budgetMs=%.2f cycleMs=%.2f "
                      "processedBlocks=%lld destinations=%lld channels=%lld bitrate=%lld voice=%s",
                      std::string(rawValue(r.bucket)).c_str(), r.perBlockMs, r.budgetMs, r.cycleMs,
                      static_cast<long long>(r.processedBlocks), static_cast<long long>(r.destinations),
                      static_cast<long long>(r.channels), static_cast<long long>(r.bitrate),
                      r.voice ? "true" : "false");
        FileLogger::shared().log(line, "PCM");
        break;
      case RealtimeReport::Kind::pcmPacketTooLarge:
        if (onStatus) {
          onStatus("PCM packet dropped: fixed packet buffer too small (required " + std::to_string(r.requiredBytes) +
                   ", capacity " + std::to_string(r.capacityBytes) + ")");
        }
        break;
      case RealtimeReport::Kind::resamplerFrameMismatch: {
        const std::string reason = r.reason == RealtimeReport::ResamplerReason::initFailed
                                       ? "init-failed " + std::to_string(r.captureRate) + "→" +
                                             std::to_string(r.sessionRate)
                                       : std::string("convertExact-returned-nil");
        const std::string key = session + ":ch" + std::to_string(r.channel) + ":" + reason;
        if (reportedResamplerMismatches_.emplace(key, true).second && onStatus) {
          // The converter made nothing. The frames it had been handed,
          // given here before, read as frames it had made.
          onStatus("Resampler frame mismatch for " + session + " ch" + std::to_string(r.channel) + ": expected " +
                   std::to_string(r.expectedFrames) + ", got 0 (" + reason + ")");
        }
        break;
      }
      case RealtimeReport::Kind::asrcRegimeChange:
        std::snprintf(line, sizeof line, "event=asrc-regime-change stream=%u from-tier=%d to-tier=%d jitter-ms=%.2f",
                      static_cast<unsigned>(r.streamID), static_cast<int>(r.fromTier), static_cast<int>(r.toTier),
                      r.jitterMs);
        FileLogger::shared().log(line, "PCM");
        break;
      case RealtimeReport::Kind::opusEncodeError:
      case RealtimeReport::Kind::opusEncodersCreated:
      case RealtimeReport::Kind::opusPacketDropped:
        reportOpusTransmitEvent(r);
        break;
    }
  }
  if (dropped > 0) {
    std::snprintf(line, sizeof line, "event=realtime-reports-dropped count=%llu",
                  static_cast<unsigned long long>(dropped));
    FileLogger::shared().log(line, "PCM");
  }
  // Fallback allocations mean the send pool is too small for the sessions
  // in use; say so whenever the count has grown.
  const uint64_t fallbacks = outboundSendPool_.fallbackAllocationCount();
  if (fallbacks != reportedSendPoolFallbacks_) {
    std::snprintf(line, sizeof line, "event=send-pool-fallback allocations=%llu total=%llu slots=%lld",
                  static_cast<unsigned long long>(fallbacks - reportedSendPoolFallbacks_),
                  static_cast<unsigned long long>(fallbacks), static_cast<long long>(outboundSendPool_.slotCount()));
    FileLogger::shared().log(line, "PCM");
    reportedSendPoolFallbacks_ = fallbacks;
  }
}

}  // namespace ardvex::engine
