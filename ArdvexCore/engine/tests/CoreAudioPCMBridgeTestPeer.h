#pragma once

#include <algorithm>
#include <bit>
#include <chrono>
#include <map>
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "ArdvexCore/engine/CoreAudioPCMBridge.h"
#include "platform/audio/AudioDeviceRegistry.h"
#include "platform/audio/FakeAudioDevice.h"

namespace ardvex::engine {

// Reaches into the bridge for tests. Sessions and routes go in through the
// owner's own operations (applyAudioRouteUpdate, applyReceiveRouteUpdate).
class CoreAudioPCMBridgeTestPeer {
 public:
  explicit CoreAudioPCMBridgeTestPeer(CoreAudioPCMBridge& bridge) : bridge_(bridge) {}

  // The timer ticks, for bridges made with runTicks = false.
  void diagnosticsTick() { bridge_.diagnosticsTick(); }
  void lossRequestTick() { bridge_.emitNACKRequests(); }
  void reportNACKReplays() { bridge_.reportNACKReplays(); }

  static PCMTransmitSessionConfig normalized(PCMTransmitSessionConfig s) {
    return CoreAudioPCMBridge::normalizedSession(std::move(s));
  }
  // Transmit sessions with no receive routes.
  void installSessions(std::vector<PCMTransmitSessionConfig> sessions) {
    bridge_.applyAudioRouteUpdate(std::move(sessions), {});
  }
  // The same with `between` run where another control thread can come in:
  // after the session runtimes are built, before they are installed.
  void installSessions(std::vector<PCMTransmitSessionConfig> sessions, const std::function<void()>& between) {
    const double start = std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
    for (auto& s : sessions) s = CoreAudioPCMBridge::normalizedSession(std::move(s));
    auto prepared = bridge_.prepareTransmitSessions(std::move(sessions));
    between();
    bridge_.applyPreparedAudioRouteUpdate(std::move(prepared), {}, start);
  }

  // Stops the outbound worker so that the test thread can pump in its place
  // (the rings stay).
  void haltOutboundWorker() {
    bridge_.performOnOutboundQueue([this] {
      bridge_.outboundTimerGeneration_.fetch_add(1);
      std::unique_ptr<native::RealtimeWorkerThread> worker;
      {
        std::lock_guard guard(bridge_.lock_);
        bridge_.outboundDrainWorkerPointer_.store(nullptr);
        worker = std::move(bridge_.outboundDrainWorker_);
      }
      if (worker) worker->stop();
    });
  }
  void pump() {
    RealtimeReclaimer::ReadSection section(bridge_.reclaimer_, CoreAudioPCMBridge::kOutboundReader);
    bridge_.pumpOutbound();
  }
  // The output device's clock as the render estimates it (read between
  // the stepped road's cycles).
  ClockRate outputClockRate() const { return bridge_.outputClockRate_; }
  // When the earliest datagram the last flush kept back is due (engine
  // clock seconds); 0 when none is.
  double earliestPendingRelease() {
    std::lock_guard guard(bridge_.lock_);
    return bridge_.earliestPendingReleaseSeconds_;
  }
  void fanOut() {
    RealtimeReclaimer::ReadSection section(bridge_.reclaimer_, CoreAudioPCMBridge::kOutboundReader);
    bridge_.fanOutCaptureBlocks();
  }
  int64_t bucketReadable(TransmitSendBucket b) {
    std::lock_guard guard(bridge_.lock_);
    return bridge_.outboundBucketRings_->ring(b)->readableCount();
  }
  int64_t bucketFrontFrames(TransmitSendBucket b) {
    std::lock_guard guard(bridge_.lock_);
    auto* block = bridge_.outboundBucketRings_->ring(b)->tryFront();
    return block ? block->frameCount : -1;
  }
  native::RTFloatAudioRing& captureRing() { return bridge_.captureRing_; }
  void drainTick() { bridge_.playbackDrainTick(); }
  bool drainWorkerParked() const { return bridge_.drainWorkerParked_.load(); }
  // What a drain turn leaves when it parks the worker with sequences still
  // queued: the next end of a receive burst wakes the worker.
  void parkDrainWorkerWithSequencesQueued() {
    bridge_.receiveQueueHoldsSequences_.store(true);
    bridge_.drainWorkerParked_.store(true);
  }
  std::unique_lock<EngineMutex> holdLock() { return std::unique_lock<EngineMutex>(bridge_.lock_); }
  void onOutboundQueue(const std::function<void()>& work) { bridge_.outboundQueue_.sync(work); }
  void reportRealtimeEvents() { bridge_.reportRealtimeEvents(); }
  size_t pendingSends() {
    std::lock_guard guard(bridge_.lock_);
    return bridge_.pendingPreparedAudioSends_.size();
  }
  void bumpPreparedSendGeneration() { bridge_.preparedSendGeneration_.fetch_add(1); }
  int64_t converterLatencyFrames(const std::string& sessionID) {
    std::lock_guard guard(bridge_.lock_);
    return bridge_.transmitSessionRuntimes_.at(sessionID)->converterLatencyFrames;
  }
  // The channel's capture converter goes, as if its creation had failed.
  void dropConverter(const std::string& sessionID, int channel) {
    std::unique_ptr<VResampler> gone;
    std::lock_guard guard(bridge_.lock_);
    gone = std::move(bridge_.transmitSessionRuntimes_.at(sessionID)->converters.at(static_cast<size_t>(channel)));
  }
  bool hasConverter(const std::string& sessionID, int channel) {
    std::lock_guard guard(bridge_.lock_);
    return bridge_.transmitSessionRuntimes_.at(sessionID)->hasConverter(channel);
  }
  // ---- Receive side: output channel i gets routes[i] (receive routes only).
  void installReceiveRoutes(const std::vector<PCMReceiveRoute>& routes) {
    CoreAudioPCMBridge::ReceiveRouteTable table(routes.size());
    for (size_t i = 0; i < routes.size(); ++i) table[i].push_back(routes[i]);
    bridge_.applyReceiveRouteUpdate(table);
  }
  ReceiveStreamState* stream(uint32_t id) { return bridge_.receiveStream(id); }
  // ---- Playout.
  void drain() {
    std::lock_guard guard(bridge_.lock_);
    bridge_.drainPlaybackQueue();
  }
  int64_t carried(uint32_t id, int64_t frames, int64_t rate) {
    std::lock_guard guard(bridge_.lock_);
    return bridge_.carriedPlaybackFrameCount(*bridge_.receiveStream(id), frames, rate);
  }
  std::optional<float> conceal(ReceiveSourceRuntime& source, int64_t channel, bool counts) {
    return bridge_.concealSample(source, channel, counts);
  }
  // One assembly of `packets` published for (stream, sequence) into `block`
  // (the stream's source must exist); whether a block was filed.
  bool publish(uint32_t stream, uint32_t sequence, std::vector<wire::NativeAudioPacket> packets,
               native::RTFloatAudioBlock& block) {
    std::lock_guard guard(bridge_.lock_);
    PacketAssembly assembly;
    for (auto& p : packets) assembly.packets.push_back(std::move(p));
    return bridge_.publishAssembly({stream, sequence}, *bridge_.receiveSource(stream), block, assembly);
  }
  int64_t writePosition(const native::RTFloatAudioBlock& block, ReceiveSourceRuntime& source) {
    std::lock_guard guard(bridge_.lock_);
    return bridge_.playoutWritePosition(block, source);
  }
  size_t playedHistory() {
    std::lock_guard guard(bridge_.lock_);
    return bridge_.playedHistoryCount_;
  }
  // Whether the queued sequence covers the channels it waits for; nothing
  // when it is not queued.
  std::optional<bool> assemblyComplete(uint32_t streamID, uint32_t sequence) {
    std::lock_guard guard(bridge_.lock_);
    const PacketAssembly* a = bridge_.receiveQueue_.find({streamID, sequence});
    return a ? std::optional<bool>(a->drainScheduled) : std::nullopt;
  }
  int64_t playbackBaseTargetBlocks() {
    std::lock_guard guard(bridge_.lock_);
    return bridge_.playbackBaseTargetBlocks_;
  }
  // Drops the stream's oldest queued sequences down to `keep`.
  void trimQueue(uint32_t streamID, int64_t keep) {
    std::lock_guard guard(bridge_.lock_);
    bridge_.trimQueuedSequences(streamID, keep);
  }
  size_t assemblyPool() {
    std::lock_guard guard(bridge_.lock_);
    return bridge_.receiveQueue_.freeCount();
  }
  size_t assemblyCapacity() {
    std::lock_guard guard(bridge_.lock_);
    return bridge_.receiveQueue_.capacity();
  }
  void serviceAssemblyReserve() { bridge_.serviceAssemblyReserve(); }
  // The store worker without the rest of a started engine.
  void startReceiveStoreWorker() { bridge_.receiveStoreWorker_.start(); }
  void stopReceiveStoreWorker() { bridge_.receiveStoreWorker_.stop(); }
  // A request for a larger store that nobody has served yet.
  bool assemblyReserveRequested() { return bridge_.assemblyReserveRequested_.load(); }
  size_t assemblyLowWater() {
    std::lock_guard guard(bridge_.lock_);
    return bridge_.assemblyLowWater_;
  }
  void setEndpointRTT(uint32_t id, const std::string& key, double rtt) {
    bridge_.updatePeerRTT(key, rtt);
    std::lock_guard guard(bridge_.lock_);
    bridge_.lastEndpointKeyByStreamID_[id] = key;
  }
  std::shared_ptr<ReceiveSourceRuntime> source(uint32_t id) {
    std::lock_guard guard(bridge_.lock_);
    auto it = bridge_.receiveSourcesByStreamID_.find(id);
    return it == bridge_.receiveSourcesByStreamID_.end() ? nullptr : it->second;
  }
  void markPlayed(uint32_t id, uint32_t sequence) {
    std::lock_guard guard(bridge_.lock_);
    bridge_.receiveStream(id)->lastPlayedSequence = sequence;
    bridge_.receiveStream(id)->markPlayed(sequence);
    bridge_.receiveStream(id)->mayHoldStale = true;
  }
  double jitterBufferSeconds() {
    std::lock_guard guard(bridge_.lock_);
    return bridge_.jitterBufferSeconds_;
  }
  int64_t packetFrameCount() {
    std::lock_guard guard(bridge_.lock_);
    return bridge_.packetFrameCount_;
  }
  void setPlaybackOutputActive(bool on) { bridge_.playbackOutputActiveAtomic_.store(on); }
  void serviceGrowth() { bridge_.servicePendingReceiveGrowth(); }
  // Runs `probe` on the building thread just before each receive source is
  // built (empty: none).
  void probeReceiveSourceBuilds(std::function<void()> probe) { bridge_.receiveSourceBuildProbe_ = std::move(probe); }
  // Whether the bridge lock is free (taken and given back at once). On a
  // thread that holds it, false too: the lock is not recursive.
  bool bridgeLockFree() {
    if (!bridge_.lock_.try_lock()) return false;
    bridge_.lock_.unlock();
    return true;
  }
  // The endpoint key the loss requests would use; nothing when none is bound.
  std::optional<std::string> endpointKey(uint32_t id) {
    std::lock_guard guard(bridge_.lock_);
    bridge_.applyPendingEndpointKeys();
    const auto it = bridge_.lastEndpointKeyByStreamID_.find(id);
    if (it == bridge_.lastEndpointKeyByStreamID_.end() || it->second.empty()) return std::nullopt;
    return it->second;
  }
  void refresh(uint32_t id) {
    std::lock_guard guard(bridge_.lock_);
    bridge_.refreshReceiveRuntime(id, 0, true);
  }
  // An automatic buffer raised by `blocks`, as its controller raises it
  // when the arrivals ask for more; it comes down again a block at a time
  // once they no longer do.
  void raiseAutomaticBuffer(uint32_t id, int64_t blocks) {
    std::lock_guard guard(bridge_.lock_);
    auto it = bridge_.receiveSourcesByStreamID_.find(id);
    if (it == bridge_.receiveSourcesByStreamID_.end()) return;
    ReceiveSourceRuntime& source = *it->second;
    source.adaptiveLatencyBlocks += blocks;
    source.actualLatencyBlocks = source.configuredReceiveTargetBlocks + source.adaptiveLatencyBlocks;
    source.lastLatencyIncreaseAt = bridge_.now();
    bridge_.refreshReceiveRuntime(id, 0, true);
  }
  void setAutoLatency(uint32_t id, bool on) {
    std::lock_guard guard(bridge_.lock_);
    bridge_.receiveAutoLatencyByStreamID_[id] = on;
  }
  void logReceiveEvent(ReceiveEvent e, uint32_t id, std::optional<uint32_t> expected = std::nullopt) {
    std::lock_guard guard(bridge_.lock_);
    bridge_.logReceiveEvent(e, id, expected, std::nullopt, std::nullopt);
  }
  std::vector<ReceiveEventReport> takeReceiveEvents() {
    std::array<ReceiveEventReport, ReceiveEventQueue::kCapacity> out;
    uint64_t dropped = 0;
    std::lock_guard guard(bridge_.lock_);
    const size_t n = bridge_.receiveEvents_.drain(out, dropped);
    return {out.begin(), out.begin() + static_cast<std::ptrdiff_t>(n)};
  }
  void resetEpoch(uint32_t id, uint32_t candidate, std::optional<uint32_t> keepFrom, bool preserve) {
    std::lock_guard guard(bridge_.lock_);
    bridge_.resetSequenceEpoch(id, candidate, EpochResetReason::staleBackward, keepFrom, preserve);
  }
  void republish() {
    {
      std::lock_guard guard(bridge_.lock_);
      bridge_.republishPlaybackSnapshot();
    }
    bridge_.retireReceiveObjects();
  }
  size_t retainedSnapshots() {
    std::lock_guard guard(bridge_.lock_);
    return bridge_.retainedPlaybackSnapshots_.size();
  }
  std::vector<uint64_t> retainedGenerations() {
    std::lock_guard guard(bridge_.lock_);
    std::vector<uint64_t> g;
    for (auto& s : bridge_.retainedPlaybackSnapshots_) g.push_back(s->generation);
    return g;
  }
  // The render's side: inside its reader section, takes the current
  // snapshot (announced and observed) and hands it to `body`.
  template <typename Body>
  void render(Body&& body) {
    RealtimeReclaimer::ReadSection section(bridge_.reclaimer_, CoreAudioPCMBridge::kRenderReader);
    body(bridge_.acquirePlaybackSnapshot());
  }
  void collect() { bridge_.reclaimer_.collect(); }
  void decodeOpus(const wire::NativeAudioPacket& p, std::vector<wire::NativeAudioPacket>& out) {
    std::lock_guard guard(bridge_.lock_);
    bridge_.decodeOpusPacket(p, out);
  }
  // ---- Opus transmit and the session diff.
  static int32_t opusComplexity(const PCMTransmitSessionConfig& s) { return CoreAudioPCMBridge::opusComplexity(s); }
  static int64_t opusMaxEncodedBytes(const PCMTransmitSessionConfig& s) {
    return CoreAudioPCMBridge::opusMaxEncodedBytes(s, CoreAudioPCMBridge::kPacketBufferBytes);
  }
  int64_t opusEncoderCount(const std::string& sessionID) {
    std::lock_guard guard(bridge_.lock_);
    const auto it = bridge_.transmitSessionRuntimes_.find(sessionID);
    return it == bridge_.transmitSessionRuntimes_.end() ? 0 : it->second->opusEncoderCount();
  }
  // Compressor runtimes of the session's destination, by channel.
  std::vector<int> compressorChannels(const std::string& sessionID) {
    std::lock_guard guard(bridge_.lock_);
    std::vector<int> channels;
    const auto it = bridge_.transmitDestinationsBySessionID_.find(sessionID);
    if (it == bridge_.transmitDestinationsBySessionID_.end()) return channels;
    for (size_t c = 0; c < it->second->compressors.size(); ++c) {
      if (it->second->compressors[c]) channels.push_back(static_cast<int>(c));
    }
    return channels;
  }
  uint64_t preparedSendGeneration() const { return bridge_.preparedSendGeneration_.load(); }
  // Queued audio and level sends of one session.
  std::pair<size_t, size_t> pendingSendsOf(const std::string& sessionID) {
    std::lock_guard guard(bridge_.lock_);
    const auto of = [&sessionID](const auto& p) { return p.session && p.session->sessionID == sessionID; };
    return {static_cast<size_t>(std::count_if(bridge_.pendingPreparedAudioSends_.begin(),
                                              bridge_.pendingPreparedAudioSends_.end(), of)),
            static_cast<size_t>(
                std::count_if(bridge_.pendingLevelSends_.begin(), bridge_.pendingLevelSends_.end(), of))};
  }
  struct ChannelTransition {
    float lastSample = 0;
    bool lastSampleValid = false;
    float start = 0;
    int32_t remaining = 0;
  };
  ChannelTransition transition(const std::string& sessionID, int channel) {
    std::lock_guard guard(bridge_.lock_);
    const TransmitSessionRuntime& r = *bridge_.transmitSessionRuntimes_.at(sessionID);
    const auto c = static_cast<size_t>(channel);
    return {r.lastSamples[c], r.lastSampleValid[c] != 0, r.transitionStart[c], r.transitionRemaining[c]};
  }
  std::optional<double> nextEgressRelease(const std::string& sessionID) {
    std::lock_guard guard(bridge_.lock_);
    return bridge_.transmitSessionRuntimes_.at(sessionID)->nextEgressRelease;
  }
  // Loss repair, diagnostics and playback state (bridge lock taken here).
  void retain(const std::string& sessionID, uint32_t sequence, uint16_t channelOffset, std::vector<uint8_t> wire) {
    std::lock_guard guard(bridge_.lock_);
    auto& r = *bridge_.transmitSessionRuntimes_.at(sessionID);
    r.retainBuffer.appendCopy(sequence, channelOffset, 0, wire, r.endpointKey);
  }
  void runDiagnosticsTick() { bridge_.runDiagnosticsTick(); }
  void reportReceiveEvents() { bridge_.reportReceiveEvents(); }
  // Figures the realtime, receive and send paths would have counted since
  // the last diagnostics tick; added to what they did count.
  struct TickFigures {
    uint64_t underrunFrames = 0;
    uint64_t jitterConceals = 0;
    uint64_t captureOverruns = 0;
    uint64_t playbackOverruns = 0;
    uint64_t outboundOverflows = 0;
    uint64_t encodeOverBudget = 0;
    double maxEncodeMs = 0;
    int64_t overrunSequences = 0;
    std::map<uint32_t, int64_t> emittedByStream;
  };
  void addTickFigures(const TickFigures& f) {
    std::lock_guard guard(bridge_.lock_);
    bridge_.rtUnderrunFrameCount_ += f.underrunFrames;
    bridge_.rtJitterConcealCount_ += f.jitterConceals;
    bridge_.rtCaptureOverrunCount_ += f.captureOverruns;
    bridge_.rtPlaybackOverrunCount_ += f.playbackOverruns;
    bridge_.outboundOverflowCount_ += f.outboundOverflows;
    bridge_.outboundEncodeOverBudgetCountAtomic_ += f.encodeOverBudget;
    if (f.maxEncodeMs > 0) bridge_.outboundMaxEncodeMsBitsAtomic_.store(std::bit_cast<uint64_t>(f.maxEncodeMs));
    bridge_.overrunSequenceCount_ += f.overrunSequences;
    for (const auto& [id, n] : f.emittedByStream) bridge_.txSequencesEmittedByStreamID_[id] += n;
  }
  void emitNACKRequests() { bridge_.emitNACKRequests(); }
  RXGapTracker& gapTracker() { return bridge_.rxGapTracker_; }
  std::vector<std::pair<std::string, std::vector<uint8_t>>> takePendingSends() {
    std::lock_guard guard(bridge_.lock_);
    std::vector<std::pair<std::string, std::vector<uint8_t>>> out;
    for (auto& p : bridge_.pendingPreparedAudioSends_) {
      const auto bytes = p.data.bytes();
      out.emplace_back(p.endpointKey && *p.endpointKey ? **p.endpointKey : std::string(),
                       std::vector<uint8_t>(bytes.begin(), bytes.end()));
    }
    bridge_.pendingPreparedAudioSends_.clear();
    return out;
  }
  void setActiveStreamIDs(std::vector<uint32_t> ids) {
    std::lock_guard guard(bridge_.lock_);
    bridge_.activeStreamIDs_ = std::move(ids);
  }
  // Queues an assembly of `fragments` empty packets for (stream, sequence).
  void queueAssembly(uint32_t streamID, uint32_t sequence, int fragments) {
    std::lock_guard guard(bridge_.lock_);
    bridge_.receiveQueue_.addStream(streamID);
    PacketAssembly* a = bridge_.receiveQueue_.push({streamID, sequence}, bridge_.now());
    a->packets.resize(static_cast<size_t>(fragments));
  }
  size_t retainedCount(const std::string& sessionID) {
    std::lock_guard guard(bridge_.lock_);
    return bridge_.transmitSessionRuntimes_.at(sessionID)->retainBuffer.count();
  }
  // Packs frames of the given sizes (bytes of value channel + 1) as if the
  // session's channels had just been encoded: sizes libopus will not make.
  void packInjectedOpusFrames(const std::string& sessionID, const std::vector<std::pair<int, int64_t>>& frames,
                              uint32_t sequence) {
    std::lock_guard guard(bridge_.lock_);
    TransmitDestinationRuntime& d = *bridge_.transmitDestinationsBySessionID_.at(sessionID);
    OpusTransmitScratch& x = bridge_.opusScratch_;
    x.encodedCount = 0;
    for (const auto& [channel, bytes] : frames) {
      TransmitCompressorRuntime* compressor =
          d.ensureCompressorRuntime(channel, d.encoderLatency, d.config.opusBitratePerChannel, true, 4000);
      std::fill_n(compressor->audioPacket.begin(), bytes, static_cast<uint8_t>(channel + 1));
      compressor->reservePendingSlot(d.encoderLatency);
      x.encoded[x.encodedCount++] = EncodedOpusChannel{channel, compressor, bytes};
    }
    bridge_.packOpusChannels(d, sequence, 1, bridge_.now());
  }
  // Runs body(lane) once on every lane of the Opus pool (the calling thread
  // is lane 0); false when there is no pool yet.
  bool onEveryOpusLane(const std::function<void(size_t)>& body) {
    std::lock_guard guard(bridge_.lock_);
    if (!bridge_.opusEncodePool_) return false;
    bridge_.opusEncodePool_->run(bridge_.opusEncodePool_->laneCount(), body);
    return true;
  }

  const ClockDLL* captureClock() const { return bridge_.captureClockDLL_ ? &*bridge_.captureClockDLL_ : nullptr; }

 private:
  CoreAudioPCMBridge& bridge_;
};

// A settable monotonic clock shared by a bridge and a stepped device.
struct ManualClock {
  std::shared_ptr<std::atomic<double>> seconds = std::make_shared<std::atomic<double>>(1.0);
  std::function<double()> function() const {
    return [s = seconds] { return s->load(std::memory_order_relaxed); };
  }
  void set(double t) const { seconds->store(t, std::memory_order_relaxed); }
  void advance(double dt) const { set(seconds->load() + dt); }
};

// A fake device registered for the lifetime of the object.
struct RegisteredDevice {
  std::shared_ptr<audio::FakeAudioDevice> device;
  audio::AudioDeviceRegistration registration;

  explicit RegisteredDevice(audio::FakeAudioDeviceConfig config)
      : device(std::make_shared<audio::FakeAudioDevice>(std::move(config))), registration(device) {}
  audio::AudioDeviceID id() const { return registration.id(); }
  audio::FakeAudioDevice* operator->() const { return device.get(); }
};

inline audio::FakeAudioDeviceConfig steppedDuplex(uint32_t channels, uint32_t periodFrames = 256,
                                                  double rate = 48000) {
  audio::FakeAudioDeviceConfig c;
  c.clock = audio::FakeAudioClock::stepped;
  c.sampleRate = rate;
  c.periodFrames = periodFrames;
  c.inputLayout = audio::AudioBufferLayout::interleaved(channels);
  c.outputLayout = audio::AudioBufferLayout::interleaved(2);
  return c;
}

// A transmit session of `channels` adjacent channels fed from capture
// channels 1 ... channels.
inline PCMTransmitSessionConfig session(std::string id, Codec codec, int64_t frames, int64_t rate, int channels,
                                        uint32_t streamID = 77) {
  PCMTransmitSessionConfig s;
  s.sessionID = std::move(id);
  s.streamID = streamID;
  s.endpointKey = "10.0.0.2:32102";
  for (int c = 0; c < channels; ++c) s.sendMap.push_back(c + 1);
  s.sendGains.assign(s.sendMap.size(), 1.0f);
  s.codec = codec;
  s.packetFrameCount = frames;
  s.sampleRate = rate;
  s.opusBitratePerChannel = 64000;
  return s;
}

}  // namespace ardvex::engine
