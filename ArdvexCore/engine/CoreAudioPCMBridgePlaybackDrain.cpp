// The playback drain: which queued sequence of each stream plays next, the
// bounded waits for missing sequences and fragments, Opus decoding of a
// released sequence with what its redundancy restores, the played history,
// the latency cap and the drain credit. Everything here runs with the bridge
// lock held, on the drain worker (try-lock) or at the end of an ingest.

#include <algorithm>
#include <cmath>

#include "ArdvexCore/engine/CoreAudioPCMBridge.h"

namespace ardvex::engine {

namespace {

constexpr uint32_t kAheadLimit = 0x7FFFFFFEu;

bool coversAnyChannel(std::span<const wire::NativeAudioPacket> packets, const ReceiveChannelMask& channels) {
  for (const auto& p : packets) {
    const int64_t end = std::min<int64_t>(p.channelOffset() + p.payloadChannelCount(), 128);
    for (int64_t c = std::max<int64_t>(p.channelOffset(), 0); c < end; ++c) {
      if (channels.contains(c)) return true;
    }
  }
  return false;
}

// Block and output-period durations in seconds, as the ceiling and the
// waits see them.
struct DrainDurations {
  double block = 0;
  double output = 0;
};

DrainDurations drainDurations(const ReceiveSourceRuntime& source, int64_t packetFrameCount,
                              int64_t playbackSampleRate, uint64_t latestOutputFrames) {
  const double rate = static_cast<double>(std::max<int64_t>(playbackSampleRate, 1));
  const double packet = static_cast<double>(std::max<int64_t>(packetFrameCount, 1));
  const double b = source.blockPlayoutSeconds > 0 ? source.blockPlayoutSeconds.get() : packet / rate;
  const auto latest = static_cast<int64_t>(latestOutputFrames);
  return {b, (latest > 0 ? static_cast<double>(latest) : packet) / rate};
}

}  // namespace

int64_t CoreAudioPCMBridge::drainCeiling(const ReceiveSourceRuntime& source) const {
  const auto [b, o] = drainDurations(source, packetFrameCount_, playbackSampleRate_,
                                     rtHALOutputLatestFrameCount_.load(std::memory_order_relaxed));
  const auto margin = static_cast<int64_t>(std::ceil(0.005 / std::max(b, 0.0001)));
  const int64_t minimum = std::max<int64_t>(PCMReceiveBufferPolicy::blocksIncludingOutput(margin, o, b), 1);
  const bool synced = source.syncEnabled;
  const int64_t extra = synced ? 2 : std::clamp<int64_t>(source.actualLatencyBlocks, 4, 16);
  int64_t ceiling = std::min(std::max<int64_t>(source.realtimePlaybackTargetBlocks + extra, minimum),
                             std::max<int64_t>(source.ring.capacity() - 1, minimum));
  if (!synced) {
    const int64_t perChannel = ReceiveChannelRuntime::kAudioBufferFrames / std::max<int64_t>(source.receiveBlockFrames, 1) - 1;
    ceiling = std::min(std::max(perChannel, minimum), ceiling);
  }
  return ceiling;
}

int64_t CoreAudioPCMBridge::heldPlayoutBlocks(const ReceiveSourceRuntime& source) const {
  return source.syncEnabled ? source.bufferedPlayoutBlocks()
                            : source.unsyncedBufferedBlocks(std::max<int64_t>(source.receiveBlockFrames, 1));
}

int64_t CoreAudioPCMBridge::outputPeriodBlocks(const ReceiveSourceRuntime& source) const {
  const auto [b, o] = drainDurations(source, packetFrameCount_, playbackSampleRate_,
                                     rtHALOutputLatestFrameCount_.load(std::memory_order_relaxed));
  return PCMReceiveBufferPolicy::blocksIncludingOutput(0, o, b);
}

bool CoreAudioPCMBridge::holdsLessThanNextCall(const ReceiveSourceRuntime& source) const {
  const bool fewerBlocks = heldPlayoutBlocks(source) < outputPeriodBlocks(source);
  if (!source.syncEnabled || !fewerBlocks) return fewerBlocks;
  // A synchronised playout is read frame by frame: it runs dry only once
  // it holds less than the call takes and the read's lookahead. Counted
  // only in whole blocks against the call's blocks rounded up, a wait
  // ended up to two blocks early (a 1024-frame call against 10 ms blocks:
  // below 1440 frames where 1120 would do), and a repair on its way came
  // after its sequence had played without it. Where a call is a block, the
  // whole blocks say less than the lookahead would.
  const auto [b, o] = drainDurations(source, packetFrameCount_, playbackSampleRate_,
                                     rtHALOutputLatestFrameCount_.load(std::memory_order_relaxed));
  const auto call = static_cast<int64_t>(std::ceil(o / b * static_cast<double>(source.playoutBlockFrames())));
  const int64_t held = std::max<int64_t>(source.playout.writeFrame() - source.playout.readFrameWhole(), 0);
  return held < call + source.playout.readLookahead();
}

void CoreAudioPCMBridge::drainPlaybackQueue() {
  const double t = now();
  int64_t cycle = 0;
  // Route application reserves one count per routed stream.
  drainStreamCounts_.assign(activeStreamIDs_.size(), 0);
  for (const uint32_t id : activeStreamIDs_) {
    const auto automatic = receiveAutoLatencyByStreamID_.find(id);
    if (automatic != receiveAutoLatencyByStreamID_.end() && automatic->second) continue;
    if (ReceiveSourceRuntime* source = receiveSource(id)) applyLatencyCap(id, *source);
  }
  bool progress = false;
  do {
    progress = false;
    for (size_t i = 0; i < activeStreamIDs_.size(); ++i) {
      if (cycle >= kDrainMaxBlocksPerCycle) return;
      const uint32_t id = activeStreamIDs_[i];
      ReceiveSourceRuntime* source = receiveSource(id);
      if (!source) continue;
      if (heldPlayoutBlocks(*source) >= drainCeiling(*source)) continue;
      const bool below = source->prebufferingFlag.load(std::memory_order_acquire) == 0 &&
                         source->bufferedPlayoutBlocks() < source->realtimePlaybackTargetBlocks;
      if (!below && drainStreamCounts_[i] >= 1) continue;
      const double blockSeconds = receiveBlockSeconds(id);
      source->accruePlaybackDrainCredit(t, blockSeconds);
      PacketAssembly* next = nullptr;
      if (below) {
        next = nextPlayableSequence(id, t);
        if (!next) continue;
      } else {
        // At or above target: paced by the credit, one block per block time.
        if (source->playbackDrainCreditBlocks < 1.0) continue;
        next = nextPlayableSequence(id, t);
        if (!next) continue;
        source->accruePlaybackDrainCredit(t, blockSeconds);
        if (source->playbackDrainCreditBlocks < 1.0) continue;
        source->playbackDrainCreditBlocks -= 1.0;
      }
      releaseSequence(next, *source, i, cycle, progress, t, blockSeconds);
    }
  } while (progress && cycle < kDrainMaxBlocksPerCycle);
}

void CoreAudioPCMBridge::releaseSequence(PacketAssembly* queued, ReceiveSourceRuntime& source, size_t streamIndex,
                                         int64_t& cycleCount, bool& progress, double t, double blockSeconds) {
  const StreamSequenceKey key = queued->key;
  PacketAssembly& assembly = *queued;
  receiveQueue_.unlink(queued);
  if (ReceiveStreamState* stream = receiveStream(key.streamID)) {
    // Counted as it came, before the Opus step replaces its packets and
    // plays what redundancy restored of the sequences before it.
    countReleasedSequence(*stream, assembly, t);
    stream->releasingSequence = key.sequenceNumber;
    if (stream->hasJitter) {
      stream->jitter.updatePhaseAfterRelease(sequenceQueueCount(key.streamID), totalPendingBlocks(key.streamID, &source));
    }
  }
  refreshReceiveRuntime(key.streamID, 0, true);
  if (!assembly.packets.empty() && assembly.packets.front().codec() == Codec::opus) {
    decodeOpusAssembly(key, source, assembly, cycleCount, drainStreamCounts_[streamIndex], t, blockSeconds);
  }
  native::RTFloatAudioBlock& block = source.ring.block(source.ring.writeIndex());
  const bool filed = publishAssembly(key, source, block, assembly);
  markSequencePlayed(key, assembly.firstArrival, t);
  recyclePacketAssembly(&assembly);
  if (filed) {
    cycleCount += 1;
    drainStreamCounts_[streamIndex] += 1;
  }
  progress = true;
}

PacketAssembly* CoreAudioPCMBridge::nextQueuedSequence(uint32_t streamID) const {
  const ReceiveStreamState* stream = receiveStream(streamID);
  // A plain flag and value rather than an optional: g++ 12 at -O1 takes the
  // optional's payload for uninitialised under ThreadSanitizer.
  const bool hasLast = stream != nullptr && stream->lastPlayedSequence.has_value();
  const uint32_t last = hasLast ? *stream->lastPlayedSequence : 0;
  if (!hasLast) return receiveQueue_.oldest(streamID);
  // The nearest sequence after the last played one: nearly always the very
  // next, or one a short loss away; looked up, so that a long queue costs
  // nothing. A longer queue than the look-ups is walked only when none of
  // them is there.
  constexpr uint32_t kLookups = 64;
  const int64_t queued = receiveQueue_.count(streamID);
  if (queued > static_cast<int64_t>(kLookups)) {
    for (uint32_t d = 1; d <= kLookups; ++d) {
      if (PacketAssembly* a = receiveQueue_.find({streamID, last + d})) return a;
    }
  }
  PacketAssembly* best = nullptr;
  uint32_t bestDistance = 0;
  for (PacketAssembly* a = receiveQueue_.oldest(streamID); a; a = a->newer) {
    const uint32_t d = a->key.sequenceNumber - last;
    if (d < 1 || d > kAheadLimit) continue;
    if (!best || d < bestDistance) {
      best = a;
      bestDistance = d;
    }
  }
  return best;
}

PacketAssembly* CoreAudioPCMBridge::nextPlayableSequence(uint32_t streamID, double t) {
  const ReceiveChannelMask required = routedReceiveChannels(streamID);
  if (required.empty()) return nullptr;
  ReceiveSourceRuntime* source = receiveSource(streamID);
  ReceiveStreamState* stream = receiveStream(streamID);
  const bool hasJitter = stream && stream->hasJitter;
  int64_t depth = playbackBaseTargetBlocks_;
  if (source) {
    depth = source->actualLatencyBlocks;
  } else if (hasJitter) {
    depth = stream->jitter.targetSequenceDepth;
  }
  depth = std::max<int64_t>(depth, 1);
  const bool filling = hasJitter && stream->jitter.phase == StreamJitterPhase::filling;
  const auto prebuffering = [&] { return source && source->prebufferingFlag.load(std::memory_order_acquire) != 0; };
  // A synchronised source's first fill goes into its playout as it comes
  // (the render holds it until the target is there), but only into a source
  // that keeps it: one that must still grow for the target starts empty.
  const bool fillsAhead = source && source->syncEnabled &&
                          source->fillHoldFlag.load(std::memory_order_relaxed) != 0 &&
                          source->ring.capacity() - 1 >= depth &&
                          source->playoutFrameCapacity / std::max<int64_t>(source->playoutBlockFrames(), 1) - 2 >= depth &&
                          (!stream || stream->wantedGrowthBlocks <= 0);
  if ((filling || prebuffering()) && !fillsAhead && totalPendingBlocks(streamID, source) < depth) return nullptr;

  const int64_t frames = std::max<int64_t>(hasJitter ? stream->jitter.blockFrames : packetFrameCount_, 1);
  const int64_t rate = std::max<int64_t>(hasJitter ? stream->jitter.sampleRate : playbackSampleRate_, 1);
  const double b = static_cast<double>(frames) / static_cast<double>(rate);
  double bufferSeconds = jitterBufferSeconds_;
  if (hasJitter) {
    bufferSeconds = stream->jitter.audioBufferSeconds;
  } else if (const auto it = jitterBufferSecondsByStreamID_.find(streamID); it != jitterBufferSecondsByStreamID_.end()) {
    bufferSeconds = it->second;
  }
  int64_t excess =
      source ? std::max<int64_t>(source->actualLatencyBlocks - source->configuredReceiveTargetBlocks, 0) : 0;
  if (const std::optional<double> automatic = automaticBufferSeconds(streamID)) {
    bufferSeconds = *automatic;
    excess = 0;
  }
  const double waitLimit = 2 * b + bufferSeconds + b * static_cast<double>(excess);
  double rtt = 0.05;
  bool requestable = false;
  if (const auto key = lastEndpointKeyByStreamID_.find(streamID); key != lastEndpointKeyByStreamID_.end()) {
    rtt = peerRTTTracker_.srtt(key->second).value_or(0.05);
    // A loss request goes only while a replay can still beat the buffer.
    requestable = sendNACK && !key->second.empty() && bufferSeconds > rtt + 0.01;
  }
  // How long a missing sequence is waited for, and missing fragments (a
  // lost datagram of a frame-split packet leaves its sequence in part).
  // While a loss request can bring them, as long as the buffer lasts: the
  // wait ends once the playout holds less than the next device period, just
  // before the render would need the block, and a request, or a second
  // one for a replay that was lost too, has that long to come back. Bounded
  // by two round trips and 40 ms, 20 ms packets whose loss was asked for
  // 60 ms after it played their sequences without what came back a moment
  // later. Otherwise only reordering is waited for.
  const double sequenceWait =
      std::max(2 * b, requestable ? waitLimit : std::min(2 * std::max(rtt, 0.02) + 0.04, waitLimit));
  const double fragmentWait = requestable ? sequenceWait : std::max(2 * b, 0.02);
  const auto noteGap = [&](uint32_t sequence, bool hasLast, uint32_t last) {
    if (!hasLast || sequence == last + 1) return false;
    logReceiveEvent(ReceiveEvent::sequenceGapExpired, streamID, last + 1, sequence, waitLimit);
    if (stream) {
      const uint32_t missing = std::min<uint32_t>(sequence - last - 1, LostSequenceTally::kRemembered);
      for (uint32_t k = 1; k <= missing; ++k) stream->lostSequences.gaveUp(last + k);
      stream->noteLoss(t);
    }
    if (hasJitter) {
      stream->jitter.droppedFragments += 1;
      if (stream->jitter.phase == StreamJitterPhase::playing) stream->jitter.phase = StreamJitterPhase::resync;
    }
    return true;
  };

  dropStaleQueuedSequences(streamID);
  PacketAssembly* candidate = nextQueuedSequence(streamID);
  while (candidate) {
    const uint32_t sequence = candidate->key.sequenceNumber;
    const PacketAssembly& assembly = *candidate;
    const ReceiveChannelMask channels =
        assembly.requiredChannelsAtFirstFragment.empty() ? required : assembly.requiredChannelsAtFirstFragment;
    const double age = std::max(t - assembly.firstArrival, 0.0);
    const bool hasLast = stream != nullptr && stream->lastPlayedSequence.has_value();
    const uint32_t last = hasLast ? *stream->lastPlayedSequence : 0;
    const int64_t pending = totalPendingBlocks(streamID, source);
    const bool full = PCMPacketAssembly::coversRequiredChannels(assembly.packets, channels);
    if ((filling || prebuffering()) && pending < depth) {
      // Ahead of the fill only what is whole and next: gaps and partial
      // sequences wait for the fill, then for their own waits below.
      const bool next = !hasLast || sequence == last + 1;
      return fillsAhead && full && next ? candidate : nullptr;
    }
    // A wait ends early, though never before two block durations, once
    // the playout holds less than the next device period takes: waiting on
    // would run the render dry, concealing the complete blocks behind the
    // candidate too and (unsynchronised) moving the delay for good, where
    // playing on now confines the loss to what is missing.
    const bool runningDry = age >= 2 * b && source && holdsLessThanNextCall(*source);
    if (hasLast && sequence != last + 1 && !runningDry && age < sequenceWait) {
      return nullptr;  // wait for the missing sequence
    }
    if (full) {
      if (noteGap(sequence, hasLast, last)) refreshReceiveRuntime(streamID, 0, true);
      return candidate;
    }
    if (!runningDry && age < fragmentWait) return nullptr;  // wait for the missing fragments
    noteGap(sequence, hasLast, last);
    if (coversAnyChannel(assembly.packets, channels)) {
      logReceiveEvent(ReceiveEvent::partialAssemblyLate, streamID, sequence, sequence, waitLimit);
      // Played without what is missing: a loss only a repair would have
      // saved, as a sequence that never came is (a lost datagram of a
      // frame-split sequence leaves it in part, never missing).
      if (stream) {
        stream->lostSequences.gaveUp(sequence);
        stream->noteLoss(t);
      }
      if (hasJitter) {
        stream->jitter.lateFragments += 1;
        if (stream->jitter.phase == StreamJitterPhase::playing) stream->jitter.phase = StreamJitterPhase::conceal;
      }
      partialAssemblyLatePlayoutCountAtomic_.fetch_add(1, std::memory_order_relaxed);
      refreshReceiveRuntime(streamID, 0, true);
      return candidate;
    }
    logReceiveEvent(ReceiveEvent::assemblyMissingCoverage, streamID, sequence, sequence, waitLimit);
    discardQueuedSequence(candidate);
    if (hasJitter) {
      stream->jitter.droppedFragments += 1;
      if (stream->jitter.phase == StreamJitterPhase::playing) stream->jitter.phase = StreamJitterPhase::resync;
    }
    refreshReceiveRuntime(streamID, 0, true);
    dropStaleQueuedSequences(streamID);
    candidate = nextQueuedSequence(streamID);
  }
  return nullptr;
}

void CoreAudioPCMBridge::markSequencePlayed(const StreamSequenceKey& key, double firstArrival, double t) {
  ReceiveStreamState* stream = receiveStream(key.streamID);
  if (!stream) return;
  // The first sequence played after a reset may leave earlier arrivals
  // behind it.
  if (!stream->lastPlayedSequence && receiveQueue_.count(key.streamID) > 0) stream->mayHoldStale = true;
  stream->lastPlayedSequence = key.sequenceNumber;
  stream->releasingSequence.reset();
  stream->releasedPacketCount += 1;
  if (firstArrival > 0) stream->cumulativeQueueWaitSeconds += std::max(t - firstArrival, 0.0);
  if (stream->wasPlayed(key.sequenceNumber)) return;
  stream->markPlayed(key.sequenceNumber);
  // The history of the last kPlayedHistory played keys over all streams: the
  // oldest falls out of its stream's memory.
  if (playedHistoryCount_ == kPlayedHistory) {
    const StreamSequenceKey oldest = playedSequenceOrder_[playedHistoryHead_];
    if (ReceiveStreamState* owner = receiveStream(oldest.streamID)) owner->unmarkPlayed(oldest.sequenceNumber);
  } else {
    playedHistoryCount_ += 1;
  }
  playedSequenceOrder_[playedHistoryHead_] = key;
  playedHistoryHead_ = (playedHistoryHead_ + 1) % kPlayedHistory;
}

void CoreAudioPCMBridge::forgetPlayedHistory(const std::set<uint32_t>* keep) {
  // Compacts the ring to the kept streams' keys, oldest first.
  std::array<StreamSequenceKey, kPlayedHistory> kept{};
  size_t n = 0;
  const size_t start = (playedHistoryHead_ + kPlayedHistory - playedHistoryCount_) % kPlayedHistory;
  for (size_t i = 0; i < playedHistoryCount_; ++i) {
    const StreamSequenceKey& k = playedSequenceOrder_[(start + i) % kPlayedHistory];
    if (keep && keep->contains(k.streamID)) kept[n++] = k;
  }
  playedSequenceOrder_ = kept;
  playedHistoryCount_ = n;
  playedHistoryHead_ = n % kPlayedHistory;
}

void CoreAudioPCMBridge::discardQueuedSequence(PacketAssembly* assembly) {
  droppedFragmentCount_ += static_cast<int64_t>(assembly->packets.size());
  recyclePacketAssembly(assembly);
}

void CoreAudioPCMBridge::dropStaleQueuedSequences(uint32_t streamID) {
  ReceiveStreamState* stream = receiveStream(streamID);
  if (!stream || !stream->lastPlayedSequence || !stream->mayHoldStale) return;
  stream->mayHoldStale = false;
  const uint32_t last = *stream->lastPlayedSequence;
  const auto isStale = [&](const PacketAssembly* a) {
    const uint32_t d = a->key.sequenceNumber - last;
    return d == 0 || d >= 0x7FFFFFFFu;
  };
  for (PacketAssembly* a = receiveQueue_.oldest(streamID); a; a = a->newer) {
    if (isStale(a) && detectsSequenceRestart(streamID, a->key.sequenceNumber)) {
      // The sender started over: what it sent from the stale sequence on is
      // its new audio, and stays queued.
      const uint32_t restart = a->key.sequenceNumber;
      resetSequenceEpoch(streamID, restart, EpochResetReason::staleBackward, restart, true);
      return;
    }
  }
  const std::optional<double> configured =
      stream->hasJitter ? std::optional<double>(stream->jitter.audioBufferSeconds) : std::nullopt;
  bool dropped = false;
  for (PacketAssembly* a = receiveQueue_.oldest(streamID); a;) {
    PacketAssembly* next = a->newer;
    if (isStale(a)) {
      logReceiveEvent(ReceiveEvent::staleSequenceDrop, streamID, last + 1, a->key.sequenceNumber, configured);
      for (const wire::NativeAudioPacket& p : a->packets) countLateArrival(*stream, p);
      discardQueuedSequence(a);
      if (stream->hasJitter) {
        stream->jitter.lateFragments += 1;
        if (stream->jitter.phase == StreamJitterPhase::playing) stream->jitter.phase = StreamJitterPhase::conceal;
      }
      dropped = true;
    }
    a = next;
  }
  if (dropped) refreshReceiveRuntime(streamID, 0, true);
}

void CoreAudioPCMBridge::applyLatencyCap(uint32_t streamID, ReceiveSourceRuntime& source) {
  if (source.prebufferingFlag.load(std::memory_order_acquire) != 0) return;
  const int64_t target = std::max<int64_t>(source.realtimePlaybackTargetBlocks + 2, source.configuredReceiveTargetBlocks);
  const int64_t t = std::max<int64_t>(target, 1);
  const int64_t headroom = target > 7 ? t / 4 : 2;
  const int64_t total = totalPendingBlocks(streamID, &source);
  if (total <= t + headroom) return;
  const int64_t dropBlocks = total - t;
  const int64_t dropped = trimQueuedSequences(streamID, std::max<int64_t>(t - source.bufferedPlayoutBlocks(), 2));
  if (dropped < 1) return;
  const PacketAssembly* next = nextQueuedSequence(streamID);
  if (!next) return;
  const uint32_t sequence = next->key.sequenceNumber;
  // The sequence before the next one counts as played, so the next follows
  // without a gap wait; the playout re-anchors on it.
  markSequencePlayed({streamID, sequence - 1}, 0, now());
  source.playoutEpochActive = false;
  const ReceiveStreamState* stream = receiveStream(streamID);
  ReceiveEventReport detail;
  detail.hasDetail = true;
  detail.detail = {total, t, headroom, dropBlocks, dropped};
  logReceiveEvent(ReceiveEvent::latencyCapDrop, streamID, std::nullopt, sequence,
                  stream && stream->hasJitter ? std::optional<double>(stream->jitter.audioBufferSeconds) : std::nullopt,
                  &detail);
}

void CoreAudioPCMBridge::decodeOpusAssembly(const StreamSequenceKey& key, ReceiveSourceRuntime& source,
                                            PacketAssembly& assembly, int64_t& cycleCount, int64_t& streamCount,
                                            double t, double blockSeconds) {
  if (assembly.packets.empty() || assembly.packets.front().codec() != Codec::opus) return;
  for (auto& slot : opusDrainCurrentByCO_) slot.reset();
  opusDrainRecovered_.clear();
  for (const auto& packet : assembly.packets) {
    opusDrainScratch_.clear();
    decodeOpusPacket(packet, opusDrainScratch_);
    if (opusDrainScratch_.empty()) continue;
    for (size_t i = 0; i + 1 < opusDrainScratch_.size(); ++i) opusDrainRecovered_.push_back(std::move(opusDrainScratch_[i]));
    auto& decoded = opusDrainScratch_.back();
    if (decoded.sequenceNumber() == key.sequenceNumber) {
      auto& slot = opusDrainCurrentByCO_[static_cast<size_t>(std::clamp<int64_t>(decoded.channelOffset(), 0, 127))];
      if (slot) recycleSampleBuffers(*slot);
      slot = std::move(decoded);
    } else {
      opusDrainRecovered_.push_back(std::move(decoded));
    }
  }
  opusDrainScratch_.clear();
  // The Opus packets hold no sample storage; the decoded ones replace them.
  assembly.packets.clear();
  for (auto& slot : opusDrainCurrentByCO_) {
    if (slot) {
      assembly.packets.push_back(std::move(*slot));
      slot.reset();
    }
  }

  ReceiveStreamState* stream = receiveStream(key.streamID);
  if (!stream || !stream->lastPlayedSequence || key.sequenceNumber == *stream->lastPlayedSequence + 1 ||
      opusDrainRecovered_.empty()) {
    recycleSampleBuffers(opusDrainRecovered_);
    opusDrainRecovered_.clear();
    return;
  }
  const uint32_t last = *stream->lastPlayedSequence;
  const uint32_t keyDistance = key.sequenceNumber - last;
  const int64_t budget = 1 - streamCount;
  int64_t written = 0;
  // Restored sequences in increasing distance from the last played one.
  std::sort(opusDrainRecovered_.begin(), opusDrainRecovered_.end(),
            [last](const wire::NativeAudioPacket& a, const wire::NativeAudioPacket& b) {
              const uint32_t da = a.sequenceNumber() - last;
              const uint32_t db = b.sequenceNumber() - last;
              return da != db ? da < db : a.channelOffset() < b.channelOffset();
            });
  size_t i = 0;
  while (i < opusDrainRecovered_.size()) {
    const uint32_t m = opusDrainRecovered_[i].sequenceNumber();
    size_t end = i;
    while (end < opusDrainRecovered_.size() && opusDrainRecovered_[end].sequenceNumber() == m) ++end;
    const uint32_t d = m - last;
    if (d >= 1 && d < keyDistance) {
      if (cycleCount >= kDrainMaxBlocksPerCycle || written >= budget) break;
      source.accruePlaybackDrainCredit(t, blockSeconds);
      if (source.playbackDrainCreditBlocks < 1.0) break;
      source.accruePlaybackDrainCredit(t, blockSeconds);
      if (source.playbackDrainCreditBlocks < 1.0) break;
      source.playbackDrainCreditBlocks -= 1.0;
      PacketAssembly* restored = acquirePacketAssembly();
      if (!restored) break;
      for (size_t k = i; k < end; ++k) restored->packets.push_back(std::move(opusDrainRecovered_[k]));
      ReceiveChannelMask required = routedReceiveChannels(key.streamID);
      const ReceiveChannelMask present = stream->presentChannels(m).intersected(required);
      if (!present.empty()) required = present;
      restored->requiredChannelsAtFirstFragment = required;
      const StreamSequenceKey restoredKey{key.streamID, m};
      const bool filed = publishAssembly(restoredKey, source, source.ring.block(source.ring.writeIndex()), *restored);
      markSequencePlayed(restoredKey, 0, t);
      countRestoredSequence(*stream, m);
      recyclePacketAssembly(restored);
      if (filed) {
        cycleCount += 1;
        streamCount += 1;
      }
      written += 1;
    }
    i = end;
  }
  recycleSampleBuffers(opusDrainRecovered_);
  opusDrainRecovered_.clear();
}

}  // namespace ardvex::engine
