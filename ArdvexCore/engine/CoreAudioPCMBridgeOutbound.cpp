// The outbound realtime worker: fan-out of captured blocks into the send
// buckets, each bucket's encode cycle, paced release to the owner.

#include <algorithm>
#include <bit>
#include <chrono>
#include <cstring>
#include <mutex>

#include "ArdvexCore/engine/CoreAudioPCMBridge.h"
#include "ArdvexCore/engine/OutboundWake.h"
#include "ArdvexCore/engine/PCMDatagramLayout.h"
#include "ArdvexCore/policies/Rounding.h"
#include "ArdvexCore/wire/ArdvexPacket.h"
#include "ArdvexCore/wire/NativeClock.h"

namespace ardvex::engine {
namespace {

double steadySeconds() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

void raiseBits(std::atomic<uint64_t>& cell, double value) {
  uint64_t seen = cell.load(std::memory_order_relaxed);
  while (std::bit_cast<double>(seen) < value &&
         !cell.compare_exchange_weak(seen, std::bit_cast<uint64_t>(value), std::memory_order_relaxed)) {
  }
}

}  // namespace

// ---- Plan and publication (control thread, bridge lock held).

CoreAudioPCMBridge::FanoutPlan CoreAudioPCMBridge::planFanout(
    const std::vector<std::shared_ptr<TransmitDestinationRuntime>>& destinations, int64_t captureRate) {
  FanoutPlan plan;
  const int64_t capture = std::max<int64_t>(captureRate, 1);
  plan.captureRate = capture;
  int64_t highest = -1;
  for (const auto& d : destinations) {
    const size_t b = bucketIndex(d->sendBucket);
    const PCMTransmitSessionConfig& config = d->config;
    for (int c : d->activeNetworkChannels) {
      if (c < 0 || static_cast<size_t>(c) >= config.sendMap.size()) continue;
      const int capturedChannel = config.sendMap[static_cast<size_t>(c)];
      if (capturedChannel < 1 || capturedChannel > kChannels) continue;
      const int index = capturedChannel - 1;
      plan.captureChannels[b][static_cast<size_t>(index / 64)] |= uint64_t{1} << (index % 64);
      highest = std::max<int64_t>(highest, index);
    }
    const int64_t frames = std::max<int64_t>(config.packetFrameCount, 1);
    const int64_t rate = config.sampleRate < 2 ? 1 : config.sampleRate;
    const int64_t chunk =
        rate == capture
            ? frames
            : std::max<int64_t>(1, roundHalfAwayFromZero(static_cast<double>(capture) * static_cast<double>(frames) /
                                                         static_cast<double>(rate)));
    plan.chunkFrames[b] = plan.chunkFrames[b] == 0 ? chunk : std::min(plan.chunkFrames[b], chunk);
  }
  const int64_t width = std::clamp<int64_t>(highest + 1, 1, kChannels);
  plan.width = std::min<int64_t>((width + 15) / 16 * 16, kChannels);
  return plan;
}

void CoreAudioPCMBridge::publishActiveTransmitBuckets(std::unique_ptr<OutboundBucketRingsSnapshot> preparedRings) {
  ActiveTransmitBucketsSnapshot buckets;
  for (const auto& d : activeTransmitDestinations_) buckets.insert(d->sendBucket);
  activeTransmitBucketsAtomic_.store(buckets.bits, std::memory_order_release);
  fanoutPlan_ = planFanout(activeTransmitDestinations_, captureSampleRate_);
  if (outboundDrainWorker_) outboundDrainWorker_->setBackstopPeriod(outboundBackstopNanos(buckets));
  if (preparedRings) installBucketRings(std::move(preparedRings));
}

// The fastest active bucket's interval; 20 ms while none is active, when
// the worker has only captured blocks to discard and the capture path wakes
// it for those once eight of them wait.
uint64_t CoreAudioPCMBridge::outboundBackstopNanos(ActiveTransmitBucketsSnapshot buckets) {
  for (TransmitSendBucket b : kAllSendBucketNames) {
    if (buckets.contains(b)) return std::max<uint64_t>(1, static_cast<uint64_t>(intervalMs(b) * 1'000'000.0));
  }
  return 20'000'000u;
}

void CoreAudioPCMBridge::installBucketRings(std::unique_ptr<OutboundBucketRingsSnapshot> rings) {
  std::swap(outboundBucketRings_, rings);
  outboundBucketRingsAtomic_.store(outboundBucketRings_.get(), std::memory_order_seq_cst);
  // The old rings are freed once the outbound worker has left the section
  // that may still read them; parked here until the caller unlocks.
  if (rings) retiredUnderLock_.push_back(std::move(rings));
}

void CoreAudioPCMBridge::retireParkedObjects() {
  std::vector<std::unique_ptr<OutboundBucketRingsSnapshot>> parked;
  {
    std::lock_guard guard(lock_);
    parked.swap(retiredUnderLock_);
  }
  for (auto& p : parked) reclaimer_.retire(std::move(p));
}

uint64_t CoreAudioPCMBridge::outboundBackstopPeriodNs() const {
  std::lock_guard guard(lock_);
  return outboundDrainWorker_ ? outboundDrainWorker_->backstopPeriodNs() : 0;
}

int64_t CoreAudioPCMBridge::outboundBucketChannelWidth() const {
  std::lock_guard guard(lock_);
  return outboundBucketRings_ ? outboundBucketRings_->width : 0;
}

// ---- Restart (outbound queue).

void CoreAudioPCMBridge::resetOutboundRuntime() {
  const uint64_t generation = outboundTimerGeneration_.fetch_add(1, std::memory_order_acq_rel) + 1;
  // The old worker goes first, so that nothing reads the rings while they
  // are reset or replaced below.
  std::unique_ptr<native::RealtimeWorkerThread> oldWorker;
  {
    std::lock_guard guard(lock_);
    outboundDrainWorkerPointer_.store(nullptr, std::memory_order_seq_cst);
    oldWorker = std::move(outboundDrainWorker_);
  }
  if (oldWorker) {
    oldWorker->stop();
    reclaimer_.retire(std::move(oldWorker));
  }

  // Rings at the width the active sessions need, built outside the lock.
  int64_t width = 0;
  bool rebuild = false;
  {
    std::lock_guard guard(lock_);
    width = fanoutPlan_.width;
    rebuild = !outboundBucketRings_ || outboundBucketRings_->width != width;
  }
  std::unique_ptr<OutboundBucketRingsSnapshot> rings;
  if (rebuild) rings = std::make_unique<OutboundBucketRingsSnapshot>(width);

  std::weak_ptr<CoreAudioPCMBridge> weak = weak_from_this();
  auto worker = std::make_unique<native::RealtimeWorkerThread>(
      "Ardvex.PCMCore.Outbound.RT", 2'000'000, 240, -1, [weak, generation] {
        if (auto bridge = weak.lock()) bridge->outboundWorkerTick(generation);
      });
  {
    std::lock_guard guard(lock_);
    if (rings) {
      installBucketRings(std::move(rings));
    } else {
      for (const auto& ring : outboundBucketRings_->rings) ring->reset();
    }
    // The buckets published before this worker existed set no backstop of
    // it: an engine with nothing to send kept the first 2 ms and woke 250
    // times a second to discard its capture.
    worker->setBackstopPeriod(
        outboundBackstopNanos(ActiveTransmitBucketsSnapshot{activeTransmitBucketsAtomic_.load(std::memory_order_acquire)}));
  }
  retireParkedObjects();
  worker->start();
  std::lock_guard guard(lock_);
  outboundDrainWorker_ = std::move(worker);
  outboundDrainWorkerPointer_.store(outboundDrainWorker_.get(), std::memory_order_seq_cst);
}

// ---- The worker (outbound realtime thread).

void CoreAudioPCMBridge::outboundWorkerTick(uint64_t generation) {
  if (outboundTimerGeneration_.load(std::memory_order_acquire) != generation) return;
  RealtimeReclaimer::ReadSection section(reclaimer_, kOutboundReader);
  const bool captured = captureRing_.readIndex() != captureRing_.writeIndex();
  pumpOutbound();
  scheduleNextOutboundWake(captured);
}

// When the worker wakes next: OutboundWake.h says why.
void CoreAudioPCMBridge::scheduleNextOutboundWake(bool captured) {
  native::RealtimeWorkerThread* worker = native::RealtimeWorkerThread::current();
  if (!worker) return;
  const double t = now();
  if (captured) lastCaptureSeconds_ = t;
  const OutboundWake wake{.now = t,
                          .backstopSeconds = static_cast<double>(worker->backstopPeriodNs()) / 1e9,
                          .captureBlockSeconds = captureBlockSeconds_,
                          .lastCaptureSeconds = lastCaptureSeconds_,
                          .earliestReleaseSeconds = earliestPendingReleaseSeconds_};
  worker->setNextWaitDeadline(native::RealtimeWorkerThread::monotonicNanos() +
                              static_cast<uint64_t>(wake.waitSeconds() * 1e9));
}

void CoreAudioPCMBridge::pumpOutbound() {
  if (captureRing_.readIndex() != captureRing_.writeIndex()) fanOutCaptureBlocks();
  const ActiveTransmitBucketsSnapshot buckets{activeTransmitBucketsAtomic_.load(std::memory_order_acquire)};
  if (const OutboundBucketRingsSnapshot* rings = outboundBucketRingsAtomic_.load(std::memory_order_seq_cst)) {
    for (TransmitSendBucket b : kAllSendBucketNames) {
      if (buckets.contains(b)) runBucketCycle(b, *rings);
    }
  }
  flushPendingSends();
}

void CoreAudioPCMBridge::fanOutCaptureBlocks() {
  FanoutPlan plan;
  {
    std::lock_guard guard(lock_);
    plan = fanoutPlan_;
  }
  if (const native::RTFloatAudioBlock* newest = captureRing_.tryFront()) {
    captureBlockSeconds_ = static_cast<double>(newest->frameCount) / static_cast<double>(plan.captureRate);
  }
  bool anyChannels = false;
  for (size_t b = 0; b < kSendBucketCount; ++b) anyChannels = anyChannels || plan.hasChannels(b);
  if (!anyChannels) {
    while (captureRing_.tryFront()) captureRing_.popFront();
    return;
  }
  const int64_t readable = captureRing_.readableCount();
  if (readable > kCaptureBacklogLimitBlocks) {
    const int64_t excess = readable - kCaptureBacklogLimitBlocks;
    outboundOverflowCount_.fetch_add(static_cast<uint64_t>(excess), std::memory_order_relaxed);
    for (int64_t i = 0; i < excess; ++i) captureRing_.popFront();
  }
  const OutboundBucketRingsSnapshot* rings = outboundBucketRingsAtomic_.load(std::memory_order_seq_cst);
  while (const native::RTFloatAudioBlock* source = captureRing_.tryFront()) {
    for (TransmitSendBucket bucket : kAllSendBucketNames) {
      const size_t b = bucketIndex(bucket);
      if (!plan.hasChannels(b)) continue;
      native::RTFloatAudioRing* ring = rings ? rings->ring(bucket) : nullptr;
      if (!ring) {
        outboundOverflowCount_.fetch_add(1, std::memory_order_relaxed);
        continue;
      }
      const int64_t chunk = std::max<int64_t>(plan.chunkFrames[b] > 0 ? plan.chunkFrames[b] : source->frameCount, 1);
      for (int64_t offset = 0; offset < source->frameCount; offset += chunk) {
        native::RTFloatAudioBlock* target = ring->tryBeginWrite();
        if (!target) {
          outboundOverflowCount_.fetch_add(1, std::memory_order_relaxed);
          break;
        }
        const int64_t n = std::min(chunk, source->frameCount - offset);
        target->invalidate();
        const int64_t channels = std::min(target->channelCount(), source->channelCount());
        for (size_t word = 0; word < 2; ++word) {
          for (uint64_t bits = plan.captureChannels[b][word]; bits != 0; bits &= bits - 1) {
            const int64_t c = static_cast<int64_t>(word * 64 + static_cast<size_t>(std::countr_zero(bits)));
            if (c >= channels) continue;
            float* out = target->channelSamples(c);
            if (source->isChannelValid(c)) {
              std::memcpy(out, source->channelSamples(c) + offset, static_cast<size_t>(n) * sizeof(float));
              target->copyFrameValidity(c, *source, c, offset, n);
            } else {
              std::memset(out, 0, static_cast<size_t>(n) * sizeof(float));
              target->setFramesInvalid(c, 0, n);
            }
            target->channelValid()[c] = 1;
          }
        }
        target->frameCount = n;
        target->timestampSeconds = source->timestampSeconds;
        target->receiveTimestampSeconds = source->receiveTimestampSeconds;
        target->sequenceNumber = source->sequenceNumber;
        target->streamID = source->streamID;
        ring->commitWrite();
        fanoutChunksProduced_.fetch_add(1, std::memory_order_relaxed);
      }
    }
    captureRing_.popFront();
  }
}

void CoreAudioPCMBridge::runBucketCycle(TransmitSendBucket bucket, const OutboundBucketRingsSnapshot& rings) {
  native::RTFloatAudioRing* ring = rings.ring(bucket);
  if (!ring) return;
  const double start = steadySeconds();
  const uint64_t packetsBefore = txInstrumentationPacketCount_.load(std::memory_order_relaxed);
  int64_t blocks = 0;
  while (const native::RTFloatAudioBlock* block = ring->tryFront()) {
    {
      std::lock_guard guard(lock_);
      if (blocks == 0) ++egressBurstSerial_;
      encodeBucketBlock(*block, bucket);
    }
    ring->popFront();
    ++blocks;
  }
  drainChunksProcessed_.fetch_add(static_cast<uint64_t>(blocks), std::memory_order_relaxed);
  drainMaxChunksPerCall_ = std::max(drainMaxChunksPerCall_, blocks);
  txMaxPacketsPerDrainProbe_ =
      std::max<int64_t>(txMaxPacketsPerDrainProbe_,
                        static_cast<int64_t>(txInstrumentationPacketCount_.load(std::memory_order_relaxed) - packetsBefore));
  if (blocks == 0) return;
  const double end = steadySeconds();
  const double cycleMs = (end - start) * 1000.0;
  const double perBlockMs = cycleMs / static_cast<double>(blocks);
  outboundEncodePeakMsThisWindow_ = std::max(outboundEncodePeakMsThisWindow_, perBlockMs);
  const double budgetMs = intervalMs(bucket);
  if (perBlockMs > budgetMs) {
    outboundEncodeOverBudgetCountAtomic_.fetch_add(1, std::memory_order_relaxed);
    raiseBits(outboundMaxEncodeMsBitsAtomic_, perBlockMs);
    RealtimeReport report;
    report.kind = RealtimeReport::Kind::encodeBudgetOverrun;
    report.bucket = bucket;
    report.perBlockMs = perBlockMs;
    report.budgetMs = budgetMs;
    report.cycleMs = cycleMs;
    report.processedBlocks = blocks;
    std::lock_guard guard(lock_);
    for (const auto& d : activeTransmitDestinations_) {
      if (d->sendBucket != bucket) continue;
      ++report.destinations;
      report.channels += static_cast<int64_t>(d->config.activeTransmitChannels.size());
      if (d->config.codec == Codec::opus && d->config.opusEnabled) {
        report.bitrate = std::max(report.bitrate, d->config.opusBitratePerChannel);
        report.voice = report.voice || d->config.voiceMode;
      }
    }
    realtimeReports_.push(report);
  }
  if (end - lastEncodeTimingLogAt_ >= 1.0) {
    outboundEncodePeakMsThisWindow_ = 0;
    outboundEncodePrepPeakMsThisWindow_ = 0;
    outboundEncodeParallelPeakMsThisWindow_ = 0;
    lastEncodeTimingLogAt_ = end;
  }
}

void CoreAudioPCMBridge::encodeBucketBlock(const native::RTFloatAudioBlock& block, TransmitSendBucket bucket) {
  if (activeTransmitDestinations_.empty()) return;
  aggregateLevelsScratch_.fill(0.0f);
  for (const auto& d : activeTransmitDestinations_) {
    if (d->sendBucket == bucket && d->session) processTransmitBlock(block, *d);
  }
}

// ---- Pacing and queues (bridge lock held).

// The schedule spreads the packet times one bucket cycle produces. It
// advances by the spacing, so a capture clock faster than the host's (a
// device at +200 ppm) leaves it behind a little every packet; clamped only
// at eight packets ahead, that surplus piled up in the send queue (a block
// every 12 s at 2.5 ms, up to eight blocks of added latency) and reached the
// receiver at the nominal rate, so its drift correction never saw the
// drift. The lead is therefore clamped to the packets of the cycle being
// spread, and the surplus reaches the receiver, whose drift correction
// absorbs it. The first packet time of each cycle goes at once: held a
// duration after capture, every packet waited a whole packet time more than
// its audio needed (2.5 ms at the smallest setting, with one packet to a
// device period of the same size).
double CoreAudioPCMBridge::nextEgressReleaseTime(TransmitSessionRuntime& session, double packetDurationSeconds) {
  const double spacing = egressSpacingSeconds(packetDurationSeconds, captureBlockSeconds_);
  const double t = now();
  if (session.egressBurstSerial != egressBurstSerial_) {
    session.egressBurstSerial = egressBurstSerial_;
    session.egressBurstPackets = 0;
  }
  ++session.egressBurstPackets;
  const double ahead = std::min(static_cast<double>(session.egressBurstPackets), kEgressMaxScheduleAheadPackets) - 1;
  const double scheduled = session.nextEgressRelease.value_or(t);
  double release = std::min(std::max(scheduled, t), t + ahead * spacing);
  // Never before the packet time released last: a new cycle's first one
  // would pass the previous cycle's last still waiting.
  release = std::max(release, scheduled - spacing);
  session.nextEgressRelease = release + spacing;
  return release;
}

double CoreAudioPCMBridge::egressSpacingSeconds(double packetDurationSeconds, double captureBlockSeconds) {
  const double d = std::max(packetDurationSeconds, 0.0001);
  if (!(captureBlockSeconds > 0)) return d;
  // A cycle's packet times go out within kEgressBurstSpanBlocks of a
  // capture block. Spaced a packet duration apart, the last of a period's
  // burst fell due just before the capture that followed it (the third of a
  // 1024-frame period's 10 ms packets at 20 of its 21.3 ms, the second of a
  // 128-frame period's 2.5 ms packets at 2.5 of its 2.67); the worker sends
  // what falls due in a block's last quarter with the next capture's own, so
  // on one graph the receiver's next call always went without it. Its
  // cushion then held a packet more than the arrivals' own phases need:
  // two programs on one graph played at 62 to 72 ms where a packet, a
  // period and 10 ms make 41.3, and at 42 to 49 ms with it sent in time.
  const double burst = std::max(std::ceil(captureBlockSeconds / d - 1e-9), 2.0);
  return std::min(d, kEgressBurstSpanBlocks * captureBlockSeconds / (burst - 1));
}

// The most slots the sessions' datagrams can hold at once. A capture block
// is at most kMaxFrames (a longer device period is cut to it), so each
// session queues at most the packet times one block brings at its rate (one
// more for the accumulator's carry), every packet time in its datagrams; the
// pacing keeps releases within eight packet times; as many again as a
// block brings covers a worker that wakes a block late; and a tick's replay
// budget on top answers the burst of loss requests after a stall from the
// pool (replays kept to the first block's worth of spare slots were refused
// there: 48 of 112 datagrams at 8 channels, in time to be heard). Sizing
// for the largest block rather than the device's period costs a few packet
// times of slots and needs no watch on the period. Retained copies take no
// slot (the retain store copies the bytes), and parity is the transport's.
// A queue beyond this has stalled: it is bounded by kMaxPendingOutboundItems
// and evicts its oldest, so the pool is never made larger than that.
CoreAudioPCMBridge::SendPoolShare CoreAudioPCMBridge::sendPoolShareOf(const PCMTransmitSessionConfig& s,
                                                                      int64_t captureRate) {
  if (!s.endpointKey || s.activeTransmitChannels.empty() || s.packetFrameCount < 1 || s.sampleRate < 1) return {};
  const int64_t capture = captureRate > 0 ? captureRate : s.sampleRate;
  const int64_t blockFrames = (kMaxFrames * s.sampleRate + capture - 1) / capture;
  SendPoolShare share;
  share.packetsPerBlock = (blockFrames + s.packetFrameCount - 1) / s.packetFrameCount + 1;
  // An Opus datagram carries one channel's packet at least.
  share.datagrams = s.codec == Codec::opus
                        ? static_cast<int64_t>(s.activeTransmitChannels.size())
                        : PCMDatagramLayout::datagramsPerPacket(s.activeTransmitChannels, s.packetFrameCount, s.codec);
  share.replayBudget = replayBudgetOf(s);
  return share;
}

int64_t CoreAudioPCMBridge::sendPoolSlotsFor(const std::vector<PCMTransmitSessionConfig>& sessions,
                                             int64_t captureRate) {
  int64_t slots = 0;
  for (const PCMTransmitSessionConfig& s : sessions) {
    const SendPoolShare share = sendPoolShareOf(s, captureRate);
    const auto ahead = static_cast<int64_t>(kEgressMaxScheduleAheadPackets);
    slots += share.datagrams * (2 * share.packetsPerBlock + ahead) + share.replayBudget;
    if (slots >= kMaxPendingOutboundItems) return kMaxPendingOutboundItems;
  }
  return std::max(slots, kSendPoolMinimumSlots);
}

// The first of the two blocks' worth above: what live audio's next capture
// block takes. Replays take slots only beyond it (handleNACK), so they use
// the second block's worth and whatever the queue does not hold, and a
// burst of them never leaves the next block to the heap.
int64_t CoreAudioPCMBridge::sendPoolBlockSlotsFor(const std::vector<PCMTransmitSessionConfig>& sessions,
                                                  int64_t captureRate) {
  int64_t slots = 0;
  for (const PCMTransmitSessionConfig& s : sessions) {
    const SendPoolShare share = sendPoolShareOf(s, captureRate);
    slots += share.datagrams * share.packetsPerBlock;
    if (slots >= kMaxPendingOutboundItems) return kMaxPendingOutboundItems;
  }
  return slots;
}

void CoreAudioPCMBridge::enqueuePreparedAudio(PreparedDatagram datagram, int copies,
                                              const TransmitSessionRuntime& session, double releaseAtSeconds) {
  for (int i = 0; i < copies; ++i) {
    if (static_cast<int64_t>(pendingPreparedAudioSends_.size()) >= kMaxPendingOutboundItems) {
      pendingPreparedAudioSends_.erase(pendingPreparedAudioSends_.begin());
      outboundOverflowCount_.fetch_add(1, std::memory_order_relaxed);
    }
    PendingPreparedAudioSend& entry = pendingPreparedAudioSends_.emplace_back();
    entry.session = &session;
    entry.data = i + 1 < copies ? datagram.share() : std::move(datagram);
    entry.endpointKey = &session.endpointKey;
    entry.releaseAtSeconds = releaseAtSeconds;
    sentPacketCount_.fetch_add(1, std::memory_order_relaxed);
  }
}

void CoreAudioPCMBridge::queueLevelSend(const TransmitSessionRuntime& session, uint32_t streamID,
                                        uint32_t levelSequence, int64_t sampleRate, std::span<const float> levels) {
  if (static_cast<int64_t>(pendingLevelSends_.size()) >= kMaxPendingLevelItems) {
    pendingLevelSends_.erase(pendingLevelSends_.begin());
    outboundOverflowCount_.fetch_add(1, std::memory_order_relaxed);
  }
  PendingLevelSend& entry = pendingLevelSends_.emplace_back();
  entry.session = &session;
  entry.message = wire::NativeLevelMessage(streamID, levelSequence, sampleRate, levels);
  entry.endpointKey = &session.endpointKey;
}

// ---- Release (outbound realtime thread).

void CoreAudioPCMBridge::stampDepartures(std::vector<PendingPreparedAudioSend>& sends) {
  if (sends.empty()) return;
  // The audio timestamp stays the build time (the sender's clock legs and
  // every receiver's statistics rest on it); the outer header's
  // millisecond clock, meaningful to no receiver by rule, says when the
  // datagram left, so ours can tell the pacing wait from the network.
  // Copies of one datagram share bytes and leave together.
  const uint64_t departed = wire::NativeClock::millisFromSeconds(now());
  for (PendingPreparedAudioSend& send : sends) {
    const std::span<uint8_t> bytes = send.data.writableBytes();
    if (bytes.size() < wire::ArdvexPacket::headerSize ||
        wire::ArdvexPacket::readUInt32(0, bytes) != wire::ArdvexPacket::magic ||
        bytes[4] != wire::rawValue(wire::PacketType::audio)) {
      continue;
    }
    wire::ArdvexPacket::writeUInt64(departed, 8, bytes);
  }
}

void CoreAudioPCMBridge::flushPendingSends() {
  uint64_t generation = 0;
  {
    std::lock_guard guard(lock_);
    const double t = now();
    pendingPreparedAudioFlushScratch_.clear();
    pendingPreparedKeptScratch_.clear();
    earliestPendingReleaseSeconds_ = 0;
    for (PendingPreparedAudioSend& p : pendingPreparedAudioSends_) {
      if (p.releaseAtSeconds > t && (earliestPendingReleaseSeconds_ == 0 || p.releaseAtSeconds < earliestPendingReleaseSeconds_)) {
        earliestPendingReleaseSeconds_ = p.releaseAtSeconds;
      }
      (p.releaseAtSeconds <= t ? pendingPreparedAudioFlushScratch_ : pendingPreparedKeptScratch_).push_back(std::move(p));
    }
    pendingPreparedAudioSends_.clear();
    std::swap(pendingPreparedAudioSends_, pendingPreparedKeptScratch_);
    pendingLevelFlushScratch_.clear();
    std::swap(pendingLevelSends_, pendingLevelFlushScratch_);
    generation = preparedSendGeneration_.load(std::memory_order_relaxed);
  }
  stampDepartures(pendingPreparedAudioFlushScratch_);
  const bool anything = !pendingPreparedAudioFlushScratch_.empty() || !pendingLevelFlushScratch_.empty();
  if (anything && generation == preparedSendGeneration_.load(std::memory_order_relaxed) && sendPreparedAudioAndLevels) {
    batchScratch_.clear();
    for (const PendingPreparedAudioSend& p : pendingPreparedAudioFlushScratch_) {
      batchScratch_.push_back(PreparedAudioSend{p.data.bytes(), p.endpointKey});
    }
    levelBatchScratch_.clear();
    for (const PendingLevelSend& p : pendingLevelFlushScratch_) {
      levelBatchScratch_.push_back(PreparedLevelSend{&p.message, p.endpointKey});
    }
    sendPreparedAudioAndLevels(batchScratch_, levelBatchScratch_);
  } else if (anything && generation == preparedSendGeneration_.load(std::memory_order_relaxed)) {
    if (sendPreparedAudioBatch) {
      batchScratch_.clear();
      for (const PendingPreparedAudioSend& p : pendingPreparedAudioFlushScratch_) {
        batchScratch_.push_back(PreparedAudioSend{p.data.bytes(), p.endpointKey});
      }
      if (!batchScratch_.empty()) sendPreparedAudioBatch(batchScratch_);
    } else if (sendPreparedAudio) {
      for (const PendingPreparedAudioSend& p : pendingPreparedAudioFlushScratch_) {
        sendPreparedAudio(p.data.bytes(), *p.endpointKey);
      }
    }
    if (sendLevels) {
      for (const PendingLevelSend& p : pendingLevelFlushScratch_) sendLevels(p.message, *p.endpointKey);
    }
  }
  // Dropping the handles gives their slots back to the pool.
  pendingPreparedAudioFlushScratch_.clear();
  pendingLevelFlushScratch_.clear();
}

}  // namespace ardvex::engine
