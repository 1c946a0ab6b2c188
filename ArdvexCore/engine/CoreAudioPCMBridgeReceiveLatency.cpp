// Receive buffer settings, stream retargets, the global automatic latency
// switch, output activation with its playback-state reset, and receive
// inspection.

#include <algorithm>
#include <cmath>
#include <set>

#include "ArdvexCore/engine/CoreAudioPCMBridge.h"
#include "ArdvexCore/policies/FileLogger.h"

namespace ardvex::engine {

namespace {
// Turns buffer settings in milliseconds into a depth in blocks per stream, and carries each change
// into the stream's jitter state, queue and playout source. The setters change shared state under
// lock_, refresh the sources while holding it, and leave it before growth is built or objects are
// retired, because those passes take lock_ themselves. The helpers they call take no lock and rely
// on the caller's. A change of depth either keeps a playing stream going or restarts it. The
// adaptive pass gathers lateness and loss figures, lets the source decide, then refreshes it.
double bufferSeconds(double ms) { return ms <= 5.0 ? 0.005 : std::min(ms, 60000.0) / 1000.0; }

// A missing entry and a stored false are different here: an id absent before and false after
// counts as changed. An id missing from both maps does not.
template <class Map>
bool flagChanged(const Map& before, const Map& after, uint32_t id) {
  const auto a = before.find(id);
  const auto b = after.find(id);
  if ((a == before.end()) != (b == after.end())) return true;
  return a != before.end() && a->second != b->second;
}
}  // namespace

// The three maps replace the earlier settings whole. A flag counts only for an id that also has a
// buffer setting; a flag for any other id is dropped before the comparison.
void CoreAudioPCMBridge::updateReceiveBuffers(const std::map<uint32_t, double>& bufferMsByStreamID,
                                              const std::map<uint32_t, bool>& automaticByStreamID,
                                              const std::map<uint32_t, bool>& conservativeByStreamID) {
  std::map<uint32_t, double> seconds;
  std::map<uint32_t, bool> automatic;
  std::map<uint32_t, bool> conservative;
  for (const auto& [id, ms] : bufferMsByStreamID) {
    seconds[id] = bufferSeconds(ms);
    // A flag nobody gave stays absent rather than becoming false, since flagChanged and the map
    // comparison below tell the two apart.
    if (const auto it = automaticByStreamID.find(id); it != automaticByStreamID.end()) automatic[id] = it->second;
    if (const auto it = conservativeByStreamID.find(id); it != conservativeByStreamID.end()) {
      conservative[id] = it->second;
    }
  }
  {
    std::lock_guard guard(lock_);
    bool unchanged = seconds == jitterBufferSecondsByStreamID_ && automatic == receiveAutoLatencyByStreamID_ &&
                     conservative == conservativeLatencyReleaseByStreamID_;
    // Equal maps are not enough to stop early: an active stream may still have no jitter state, or
    // one begun with another duration. Such a stream makes the whole update run.
    for (const uint32_t id : activeStreamIDs_) {
      if (!unchanged) break;
      const ReceiveStreamState* stream = receiveStream(id);
      const auto it = seconds.find(id);
      const double wanted = it != seconds.end() ? it->second : jitterBufferSeconds_;
      unchanged = stream && stream->hasJitter && std::fabs(stream->jitter.audioBufferSeconds - wanted) <= 1e-6;
    }
    // Sending the same settings again ends here, so a playing stream is not put back to filling
    // and no counters are cleared.
    if (unchanged) return;
    // Copied before the assignment below, because the loop compares each stream's old flag with
    // its new one.
    const std::map<uint32_t, bool> oldAutomatic = receiveAutoLatencyByStreamID_;
    jitterBufferSecondsByStreamID_ = seconds;
    receiveAutoLatencyByStreamID_ = automatic;
    conservativeLatencyReleaseByStreamID_ = conservative;
    const double t = now();
    for (const auto& [id, s] : seconds) {
      ReceiveStreamState* stream = receiveStream(id);
      if (stream && stream->hasJitter) {
        auto& j = stream->jitter;
        const int64_t old = j.targetSequenceDepth;
        j.audioBufferSeconds = std::max(s, 0.0);
        j.targetSequenceDepth = PCMReceiveBufferPolicy::blocksForDuration(j.blockFrames, j.sampleRate, s);
        // Only a playing stream whose target stays or shrinks keeps its phase; a deeper target has
        // to be filled first. Where a retarget follows, retargetReceiveBuffer sets the phase again
        // by its own test.
        if (j.phase != StreamJitterPhase::playing || j.targetSequenceDepth > old) j.phase = StreamJitterPhase::filling;
        const int64_t next0 = j.targetSequenceDepth;
        // A new duration can come to the same number of blocks. With the automatic flag unchanged
        // too, a refresh is enough, and playout, history and counters go on untouched.
        if (next0 == old && !flagChanged(oldAutomatic, automatic, id)) {
          refreshReceiveRuntime(id, 0, true);
          continue;
        }
        const int64_t next = next0 == old ? std::max<int64_t>(old, 1) : next0;
        // Only a shrinking target trims the queue, and the limit stays two sequences above the
        // target: going from 10 blocks to 4 passes 6.
        const int64_t dropped = next < old ? trimQueuedSequences(id, next + 2) : 0;
        // Counted after the trim, so that the decision below sees what is really left to play.
        const int64_t pending = totalPendingBlocks(id, receiveSource(id));
        // Growth always prebuffers, a shrink only when too little is left. From 4 to 10 blocks it
        // is true; from 10 to 4 it is false with 7 blocks pending and true with 3. A change of the
        // flag alone, with the depth equal, never prebuffers.
        const bool prebuffer = next != old && (old < next || pending < next);
        retargetReceiveBuffer(id, prebuffer, dropped, old, next);
      } else if (stream && std::find(activeStreamIDs_.begin(), activeStreamIDs_.end(), id) != activeStreamIDs_.end()) {
        // An active stream without jitter state gets one from the configured packet size and
        // playback rate, each held to at least 1 because later block times divide by the rate. A
        // stream that is not active is left without.
        stream->jitter.begin(id, std::max<int64_t>(packetFrameCount_, 1), std::max<int64_t>(playbackSampleRate_, 1), s,
                             t);
        stream->hasJitter = true;
        refreshReceiveRuntime(id, 0, true);
      }
    }
    // The recompute refreshes each source with force at its own depth. The second pass then
    // applies the common minimum where the global switch is on, so the order matters.
    recomputePlaybackBaseTarget();
    refreshAllReceiveRuntimes();
  }
  // Called with the lock released: the growth pass takes lock_ itself and builds the larger
  // sources outside it, from the wishes the refreshes recorded.
  serviceAssemblyReserve();
  servicePendingReceiveGrowth();
}

// Has two outcomes. A stream that can go on playing gets a soft retarget and, if the depth shrank,
// sheds its surplus; any other loses its playout, played history and sequence position and fills
// again.
void CoreAudioPCMBridge::retargetReceiveBuffer(uint32_t streamID, bool prebuffer, int64_t droppedQueued,
                                               int64_t previousBlocks, int64_t nextBlocks) {
  std::optional<uint32_t> candidate;
  // Read before anything is reset; it serves only the event logged at the end.
  if (const PacketAssembly* first = receiveQueue_.oldest(streamID)) candidate = first->key.sequenceNumber;
  ReceiveStreamState* stream = receiveStream(streamID);
  ReceiveSourceRuntime* source = receiveSource(streamID);
  const double t = now();
  // Playing on needs something to play on from: a sequence already played, and either a whole
  // block in the playout or last samples kept by the source. Without these the stream fills again
  // even if no prebuffer was asked for.
  const bool preserved = !prebuffer && stream && stream->lastPlayedSequence && source &&
                         (source->bufferedPlayoutBlocks() >= 1 ||
                          source->hasLastSamplesAtomic.load(std::memory_order_acquire));
  if (stream && stream->hasJitter) {
    stream->jitter.phase = preserved ? StreamJitterPhase::playing : StreamJitterPhase::filling;
    stream->jitter.resetStatistics(t);
  }
  if (preserved) {
    source->softRetarget(t);
  } else {
    if (stream) {
      stream->lastPlayedSequence.reset();
      stream->mayHoldStale = false;
      stream->clearPlayed();
    }
    // Names every stream except this one, so that their played history is spared.
    std::set<uint32_t> keep;
    for (const auto& [id, s] : receiveStreams_) {
      if (id != streamID) keep.insert(id);
    }
    forgetPlayedHistory(&keep);
    std::erase_if(previousReceiveDiagnostics_, [&](const auto& e) { return e.first.streamID == streamID; });
    // This and the counter reset below reach past the one stream: the throttle is shared, and the
    // counters of all streams go back to zero.
    receiveEventThrottle_.clear();
    if (source) source->resetPlayout(t);
    resetReceiveCounters();
  }
  // Has to come before the surplus is measured, because the refresh sets the realtime target in
  // blocks that the measure starts from.
  refreshReceiveRuntime(streamID, 0, true);
  if (preserved && nextBlocks < previousBlocks && source) {
    const int64_t targetFrames =
        std::max<int64_t>(source->realtimePlaybackTargetBlocks, 0) * source->playoutBlockFrames();
    // What the playout holds above the new target, with a reader ahead of the writer counted as
    // empty. A target of 4 blocks of 480 frames is 1920 frames, so 3360 frames held leave 1440 to
    // drop.
    const int64_t excess =
        std::max<int64_t>(source->playout.writeFrame() - source->playout.readFrameWhole(), 0) - targetFrames;
    // The drop is requested from the playout buffer; the read position is not moved here. A
    // restarted stream needs none, its playout having just been reset.
    if (excess >= 1) source->playout.requestDrop(excess);
  }
  ReceiveEventReport detail;
  detail.hasDetail = true;
  detail.detail = {previousBlocks, nextBlocks, droppedQueued, prebuffer ? 1 : 0, preserved ? 1 : 0};
  logReceiveEvent(ReceiveEvent::receiveBufferRetarget, streamID, std::nullopt, candidate,
                  stream && stream->hasJitter ? std::optional<double>(stream->jitter.audioBufferSeconds) : std::nullopt,
                  &detail);
}

// Clears the per-stream counts of all streams, not just the active ones. The atomic counters are
// independent figures, so relaxed stores are enough. playoutCounters also reports jitter conceal
// and silence fill counts, which this leaves alone.
void CoreAudioPCMBridge::resetReceiveCounters() {
  for (auto& [id, stream] : receiveStreams_) {
    stream->receivedPacketCount = 0;
    stream->releasedPacketCount = 0;
    stream->cumulativeQueueWaitSeconds = 0;
  }
  assembledFrameCount_ = concealedFrameCount_ = 0;
  droppedFragmentCount_ = overrunSequenceCount_ = 0;
  rtPlayedFrameCount_.store(0, std::memory_order_relaxed);
  rtUnderrunFrameCount_.store(0, std::memory_order_relaxed);
  rtConcealedFrameCount_.store(0, std::memory_order_relaxed);
  rtPlaybackOverrunCount_.store(0, std::memory_order_relaxed);
  playbackCorrectionDropCount_.store(0, std::memory_order_relaxed);
}

void CoreAudioPCMBridge::setAutomaticLatencyAdjustmentEnabled(bool enabled) {
  {
    std::lock_guard guard(lock_);
    const bool wasOn = automaticLatencyAdjustmentEnabled_;
    automaticLatencyAdjustmentEnabled_ = enabled;
    // Only the step from off to on discards the jitter figures and starts a new probe; enabling it
    // again keeps what has been measured.
    if (enabled && !wasOn) {
      const double t = now();
      for (auto& [id, stream] : receiveStreams_) {
        if (!stream->hasJitter) continue;
        auto& j = stream->jitter;
        j.jitterSecondsEma = j.jitterEmaIntervalMaxSeconds = j.displayedJitterPeakSeconds = 0;
        j.senderIntervalJitterEma = j.arrivalIntervalJitterEma = 0;
        j.jitterP95.reset();
        j.forgetJitter.reset();
        j.relativeDelayP95.reset();
        j.relativeDelay.reset();
        j.relativeDelayPeak.reset();
        j.smoothedJitterP95Seconds = 0;
        j.packetsSinceRetarget = 0;
        j.probePacketsRemaining = 80;
        j.probeUntilSeconds = t + 1.0;
      }
    }
    // Needed for both directions: switching on lifts the sources to a common minimum, and
    // switching off has to bring each back to its own depth.
    recomputePlaybackBaseTarget();
    refreshAllReceiveRuntimes();
  }
  serviceAssemblyReserve();
  servicePendingReceiveGrowth();
}

void CoreAudioPCMBridge::refreshAllReceiveRuntimes() {
  const bool aligned = automaticLatencyAdjustmentEnabled_;
  // Worked out once before the loop, so that refreshing one source cannot shift the minimum the
  // next one gets. With configured targets of 3 and 8 blocks, both are refreshed with a minimum of
  // 8.
  const int64_t minimum = aligned ? alignedReceiveTargetBlocks() : 0;
  for (const auto& [id, source] : receiveSourcesByStreamID_) refreshReceiveRuntime(id, minimum, !aligned);
}

int64_t CoreAudioPCMBridge::alignedReceiveTargetBlocks() const {
  // Without sources the base target stands in, held between 1 and 640 blocks.
  if (receiveSourcesByStreamID_.empty()) return std::min<int64_t>(std::max<int64_t>(playbackBaseTargetBlocks_, 1), 640);
  int64_t c = 0;
  int64_t s = 0;
  for (const auto& [id, source] : receiveSourcesByStreamID_) {
    c = std::max(c, source->configuredReceiveTargetBlocks);
    // Taken separately from the largest target, so the two maxima may come from different sources.
    s = std::max(s, source->configuredReceiveTargetBlocks + source->adaptiveLatencyBackstopBlocks);
  }
  // Here 640 does not cut a deeper target, because the cap rises with it: targets of 4 and 700
  // blocks with no backstop give a cap of 700 and a result of 700.
  return std::min(std::max<int64_t>(c, 1), std::max<int64_t>(s, 640));
}

void CoreAudioPCMBridge::evaluateAdaptiveLatency(uint32_t streamID, bool stressed, double t, double jitterSeconds,
                                                 double blockSeconds) {
  {
    std::lock_guard guard(lock_);
    ReceiveSourceRuntime* source = receiveSource(streamID);
    if (!source) return;
    AdaptiveLatencyInputs in;
    const auto a = receiveAutoLatencyByStreamID_.find(streamID);
    const auto c = conservativeLatencyReleaseByStreamID_.find(streamID);
    // A stream without an entry counts as not automatic, and likewise as not conservative below.
    in.automatic = a != receiveAutoLatencyByStreamID_.end() && a->second;
    in.conservative = c != conservativeLatencyReleaseByStreamID_.end() && c->second;
    in.stressed = stressed;
    in.queueBlocks = totalPendingBlocks(streamID, source);
    in.jitterSeconds = jitterSeconds;
    in.blockSeconds = blockSeconds;
    in.now = t;
    fillLatenessInputs(streamID, t, in);
    (void)source->evaluateAdaptiveLatency(in);
    // The force is what lets a stream's own automatic setting take effect while the global switch
    // is on; without it the refresh would treat the stream as not adaptive.
    refreshReceiveRuntime(streamID, 0, true);
  }
  servicePendingReceiveGrowth();
}

// Gives nothing when the stream has no source or its latency adjustment is off. Otherwise 6 blocks
// of 10 ms give 0.06. It takes no lock itself.
std::optional<double> CoreAudioPCMBridge::automaticBufferSeconds(uint32_t streamID) const {
  const ReceiveSourceRuntime* source = receiveSource(streamID);
  if (!source || !source->latencyAdjustmentEnabled) return std::nullopt;
  return static_cast<double>(source->actualLatencyBlocks.get()) * receiveBlockSeconds(streamID);
}

void CoreAudioPCMBridge::fillLatenessInputs(uint32_t streamID, double t, AdaptiveLatencyInputs& in) {
  double lost = 0;
  double lossMoments = 0;
  if (ReceiveStreamState* stream = receiveStream(streamID)) {
    LatenessDistribution& lateness = stream->lateness;
    if (t > stream->latenessFadedAt) {
      // The first call only notes the time. Fading from zero would take the whole reading of the
      // clock as elapsed time.
      if (stream->latenessFadedAt > 0) {
        lateness.fade(t - stream->latenessFadedAt);
        stream->partSpread.fade(t - stream->latenessFadedAt);
        stream->holeSpan.fade(t - stream->latenessFadedAt);
        stream->lostSequences.fade(t - stream->latenessFadedAt);
        // These two are plain numbers without a fade of their own, so they are scaled here. After
        // one forget time about 37 percent is left.
        const double kept = std::exp(-(t - stream->latenessFadedAt) / LostSequenceTally::kForgetSeconds);
        stream->repairedByRequest *= kept;
        stream->lossMoments *= kept;
      }
      stream->latenessFadedAt = t;
    }
    // The larger of the two, not the sum, so that a sequence counted both as lost and as repaired
    // does not weigh twice.
    lost = std::max(stream->lostSequences.weight(), stream->repairedByRequest);
    lossMoments = stream->lossMoments;
    in.latenessKnown = lateness.weight() >= kLatenessKnownArrivals;
    in.latenessSeconds = lateness.covering(kLatenessRecurringArrivals);
    // A figure from too few arrivals is passed on but not stored as the recurring lateness.
    if (in.latenessKnown) lateness.setRecurring(in.latenessSeconds);
    in.lateOnceSeconds = lateness.covering(kLatenessOnceArrivals);
  }
  ReceiveSourceRuntime* source = receiveSource(streamID);
  const ReceiveStreamState* stream = receiveStream(streamID);
  if (source && stream) {
    // The bottom of the bin that covers: sequences whole before a later
    // one came span nothing, where the bin's top would add a quarter
    // millisecond to every floor.
    const bool known = stream->holeSpan.weight() >= kLatenessKnownArrivals;
    const double holes =
        known ? std::max(stream->holeSpan.covering(kLatenessRecurringArrivals) - LatenessDistribution::kBinSeconds, 0.0)
              : 0.0;
    // Rounded up, at the rate of the ring, which can differ from the playback rate: 10.01 ms at
    // 48000 is 480.48 frames and becomes 481.
    source->arrivalHoleFrames = static_cast<int64_t>(std::ceil(holes * static_cast<double>(source->ringRate())));
  }
  const auto rate = static_cast<double>(std::max<int64_t>(playbackSampleRate_, 1));
  // This is 0 while the latest output frame count is 0. The minimum below does not collapse with
  // it, since outputCallFrames then falls back to the packet size.
  in.outputCallSeconds = static_cast<double>(rtHALOutputLatestFrameCount_.load(std::memory_order_relaxed)) / rate;
  in.minimumBlocks = minimumPlayoutBlocks(receiveBlockSeconds(streamID));
  // Losses that recur want time for a repair: the wait before a gap is
  // asked for, a tick and the round trip, and as much again after the
  // cooldown for a replay that was lost in turn (as many as the link loses
  // of anything). Once repairs flow, their arrivals say the same; without
  // this none would ever be asked for, the buffer being too short for one
  // to come back, and left to the repairs' arrivals the buffer rose a block
  // at a time over the first minute, each rise heard as a gap.
  //
  // They recur once they have stayed over the count for longer than the
  // latest arrival takes. A replay that came before an original that was
  // only late counts until the original comes: under +-20 ms of variation
  // per datagram, four of them within a second lifted the target from 100
  // to 240 ms at once, on a link that lost nothing, to come down a block
  // at a time. And they recur only once they came in more than one moment
  // (ReceiveStreamState::noteLoss).
  bool recurring = false;
  if (ReceiveStreamState* stream = receiveStream(streamID)) {
    if (lost <= kLatenessRecurringArrivals || lossMoments < kRecurringLossMoments) {
      // One pass at or under either threshold starts the wait over, so the losses must hold
      // through every pass in between.
      stream->lossRecurringSince.reset();
    } else if (!stream->lossRecurringSince) {
      stream->lossRecurringSince = t;
    } else {
      // The pass that sets the time never counts as recurring. Set at 10.0 s with a latest arrival
      // of 0.2 s, a pass at 10.1 s does not count and one at 10.3 s does.
      recurring = t - *stream->lossRecurringSince > in.lateOnceSeconds;
    }
  }
  if (recurring && in.roundTripSeconds >= 0) {
    const double bs = receiveBlockSeconds(streamID);
    const double round = kNACKTickSeconds + in.roundTripSeconds;
    const double cooldown = nackCooldownSeconds(in.roundTripSeconds);
    in.repairSeconds = static_cast<double>(nackReorderWindow(bs) + 1) * bs + round + cooldown + round;
  }
}

// Takes lock_, so code that already holds it goes to the source directly, as logReceiveEvent does.
void CoreAudioPCMBridge::noteBadNetworkEvent(uint32_t streamID, double t) {
  std::lock_guard guard(lock_);
  if (ReceiveSourceRuntime* source = receiveSource(streamID)) source->noteBadNetworkEvent(t);
}

std::vector<uint32_t> CoreAudioPCMBridge::jitterStreamIDs() const {
  std::lock_guard guard(lock_);
  std::vector<uint32_t> ids;
  for (const auto& [id, stream] : receiveStreams_) {
    if (stream->hasJitter) ids.push_back(id);
  }
  return ids;
}

std::vector<uint32_t> CoreAudioPCMBridge::activeReceiveStreamIDs() const {
  // The realtime reader slots belong to their threads: read the master list.
  std::lock_guard guard(lock_);
  std::vector<uint32_t> ids = activeStreamIDs_;
  // Sorts the copy only; the master list keeps the order of the routes, which the playback
  // snapshot is built in.
  std::sort(ids.begin(), ids.end());
  return ids;
}

std::optional<PCMReceiveDebugState> CoreAudioPCMBridge::receiveDebugState(uint32_t streamID) const {
  std::lock_guard guard(lock_);
  const ReceiveSourceRuntime* source = receiveSource(streamID);
  // A stream can have receive state and still no source; that gives no result either.
  if (!source) return std::nullopt;
  const ReceiveStreamState* stream = receiveStream(streamID);
  const bool hasJitter = stream && stream->hasJitter;
  // Held to at least 1 because the capacity below is divided by it. Until the stream has jitter
  // state, the configured packet size stands in.
  const int64_t blockFrames = std::max<int64_t>(hasJitter ? stream->jitter.blockFrames : packetFrameCount_, 1);
  PCMReceiveDebugState d;
  d.streamID = streamID;
  d.queuedSequenceBlocks = sequenceQueueCount(streamID);
  d.totalPendingBlocks = totalPendingBlocks(streamID, source);
  d.ringBlocks = source->bufferedPlayoutBlocks();
  d.unsyncedBlocks = source->unsyncedBufferedBlocks(blockFrames);
  d.configuredTargetBlocks = source->configuredReceiveTargetBlocks;
  d.actualLatencyBlocks = source->actualLatencyBlocks;
  d.realtimePlaybackTargetBlocks = source->realtimePlaybackTargetBlocks;
  d.unsyncedCapacityBlocks = ReceiveChannelRuntime::kAudioBufferFrames / blockFrames;
  d.jitterTargetBlocks = hasJitter ? stream->jitter.targetSequenceDepth : playbackBaseTargetBlocks_;
  d.playbackDrainCreditBlocks = source->playbackDrainCreditBlocks;
  d.latencyPrebufferRequested = source->latencyPrebufferRequested;
  d.receiveBlockFrames = source->receiveBlockFrames;
  d.isPrebuffering = source->prebufferingFlag.load(std::memory_order_acquire) != 0;
  d.isFilling = hasJitter && stream->jitter.phase == StreamJitterPhase::filling;
  d.syncEnabled = source->syncEnabled;
  d.lastPlayedSequence = stream ? stream->lastPlayedSequence : std::nullopt;
  d.autoLatencyBaselineBlocks = source->autoLatencyBaselineBlocks;
  d.lastBadNetworkEventAt = source->lastBadNetworkEventAt;
  d.lastLatencyDecreaseAt = source->lastLatencyDecreaseAt;
  return d;
}

// ---- Output activation.

void CoreAudioPCMBridge::setPlaybackOutputActive(bool active, const std::string& reason, bool preserveQueued) {
  // Filled under the lock and written to the log once it is released.
  PlaybackStateReset r;
  {
    std::lock_guard guard(lock_);
    // Repeating the current state does nothing, so queued audio and counters survive it.
    if (playbackOutputActiveAtomic_.load(std::memory_order_acquire) == active) return;
    playbackOutputActiveAtomic_.store(active, std::memory_order_release);
    r = resetReceivePlaybackState(reason, preserveQueued);
  }
  // Takes lock_ itself to collect the parked objects, so it must wait until the guard above is
  // gone.
  retireReceiveObjects();
  FileLogger::shared().log("event=receive-playback-output-" + std::string(active ? "resumed" : "paused") +
                               " reason=" + reason + " streams=" + std::to_string(r.streams) +
                               " discardedQueued=" + std::to_string(r.discardedQueued) +
                               " discardedFragments=" + std::to_string(r.discardedFragments),
                           "RuntimeAudit");
}

CoreAudioPCMBridge::PlaybackStateReset CoreAudioPCMBridge::resetReceivePlaybackState(const std::string& reason,
                                                                                      bool preserveQueued) {
  const std::set<uint32_t> active(activeStreamIDs_.begin(), activeStreamIDs_.end());
  PlaybackStateReset r;
  // With no active stream there is nothing to discard, but the counters still start over. The
  // result then reports zero streams.
  if (active.empty()) {
    resetReceiveCounters();
    return r;
  }
  r.streams = static_cast<int64_t>(active.size());
  const std::string head = "event=receive-playback-state-reset reason=" + reason + " streams=" + std::to_string(r.streams);
  if (preserveQueued) {
    for (const uint32_t id : active) {
      // The queue, the sequence position and the played history all stay; only the cushion is
      // started again.
      if (ReceiveSourceRuntime* source = receiveSource(id)) source->restartCushion();
    }
    resetReceiveCounters();
    FileLogger::shared().log(head + " discardedQueued=0 discardedFragments=0 preserveQueued=1", "Receive");
    return r;
  }
  for (const uint32_t id : active) {
    // The loop ends only because recycling takes the assembly out of the queue. The packets are
    // counted first, as the assembly must not be read after it is recycled.
    while (PacketAssembly* a = receiveQueue_.oldest(id)) {
      r.discardedFragments += static_cast<int64_t>(a->packets.size());
      recyclePacketAssembly(a);
      r.discardedQueued += 1;
    }
  }
  const double t = now();
  // Runs after the queues are emptied, so the refresh below finds no queued sequences and an
  // already reset playout when it counts what is pending.
  for (const uint32_t id : active) {
    if (ReceiveStreamState* stream = receiveStream(id)) {
      stream->lastPlayedSequence.reset();
      stream->mayHoldStale = false;
      // Cleared together with the last played sequence: arrivingQueuedSequences measures the
      // distance between the two, and a number from before the reset would be compared with one
      // from after it.
      stream->newestSequence.reset();
      stream->holesOpened = {};
      stream->clearPlayed();
      if (stream->hasJitter) stream->jitter.resetForSequenceEpoch(false, t);
    }
    if (ReceiveSourceRuntime* source = receiveSource(id)) {
      source->resetPlayout(t);
      refreshReceiveRuntime(id, 0, true);
    }
  }
  std::set<uint32_t> keep;
  for (const auto& [id, s] : receiveStreams_) {
    // Streams that are not active keep their played history, and the diagnostics erased below are
    // likewise only those of active streams.
    if (!active.contains(id)) keep.insert(id);
  }
  forgetPlayedHistory(&keep);
  std::erase_if(previousReceiveDiagnostics_, [&](const auto& e) { return active.contains(e.first.streamID); });
  receiveEventThrottle_.clear();
  resetReceiveCounters();
  FileLogger::shared().log(head + " discardedQueued=" + std::to_string(r.discardedQueued) +
                               " discardedFragments=" + std::to_string(r.discardedFragments),
                           "Receive");
  return r;
}

}  // namespace ardvex::engine
