// Receive ingress: admission, loss bookkeeping, stream timing, sequence
// epochs, de-duplication and assembly, queue limits.

#include <algorithm>
#include <cmath>

#include "ArdvexCore/engine/CoreAudioPCMBridge.h"
#include "ArdvexCore/wire/NativeAudioSampleBufferPool.h"

namespace ardvex::engine {

namespace {

// The oldest a receive stamp may be at our read (as the transport bounds
// it): anything older says a clock stepped between the two.
constexpr double kMaxArrivalStampAgeSeconds = 1.0;

// When the kernel received the packet's datagram, where the transport could
// say and it is no later than our read `readAt` (nor older than the
// transport would stamp): what the load does between the two (the receive
// thread's wake, opening, parity, waiting for the locks) varies by
// milliseconds and is no part of when the sender's frames came. Otherwise
// the read itself.
double arrivalOf(const wire::NativeAudioPacket& packet, double readAt) {
  const std::optional<double>& stamp = packet.receivedAtSeconds();
  if (stamp && *stamp <= readAt && readAt - *stamp <= kMaxArrivalStampAgeSeconds) return *stamp;
  return readAt;
}

}  // namespace

void CoreAudioPCMBridge::recycleSampleBuffers(wire::NativeAudioPacket& packet) {
  if (auto storage = packet.takeAudioSamples().takeStorage()) {
    wire::NativeAudioSampleBufferPool::shared().recycle(std::move(storage));
  }
}

void CoreAudioPCMBridge::recycleSampleBuffers(std::span<wire::NativeAudioPacket> packets) {
  for (auto& p : packets) recycleSampleBuffers(p);
}

ReceiveStreamState* CoreAudioPCMBridge::receiveStream(uint32_t streamID) const {
  const auto it = receiveStreams_.find(streamID);
  return it == receiveStreams_.end() ? nullptr : it->second.get();
}

ReceiveSourceRuntime* CoreAudioPCMBridge::receiveSource(uint32_t streamID) const {
  const auto it = receiveSourcesByStreamID_.find(streamID);
  return it == receiveSourcesByStreamID_.end() ? nullptr : it->second.get();
}

int64_t CoreAudioPCMBridge::sequenceQueueCount(uint32_t streamID) const { return receiveQueue_.count(streamID); }

ReceiveChannelMask CoreAudioPCMBridge::routedReceiveChannels(uint32_t streamID) const {
  ReceiveChannelMask mask;
  for (const auto& routes : receiveRoutes_) {
    for (const auto& r : routes) {
      if (r.streamID == streamID && r.receiveChannel >= 1 && r.receiveChannel <= 128) mask.set(r.receiveChannel - 1);
    }
  }
  return mask;
}

void CoreAudioPCMBridge::receivePacket(wire::NativeAudioPacket packet) {
  // 1-3. Lock-free admission. Rates and block sizes no conforming sender
  // uses are refused here too: later stages size buffers from them.
  if (!playbackOutputActiveAtomic_.load(std::memory_order_acquire) || packet.sampleRate() < kMinReceiveRate ||
      packet.sampleRate() > kMaxReceiveRate || packet.frameCount() > kMaxReceiveFrames) {
    recycleSampleBuffers(packet);
    return;
  }
  {
    RealtimeReclaimer::ReadSection section(reclaimer_, kReceiveReader);
    const ActiveStreamIDSnapshot* active = activeStreamIDsAtomic_.load(std::memory_order_seq_cst);
    if (!active || !active->streamIDs.contains(packet.streamID())) {
      recycleSampleBuffers(packet);
      return;
    }
  }
  // 4. Loss bookkeeping (the tracker's own short lock).
  const double t = now();
  const uint16_t offset = packet.codec() == Codec::opus
                              ? uint16_t{0}
                              : static_cast<uint16_t>(std::clamp<int64_t>(packet.channelOffset(), 0, 65535));
  std::optional<RXGapTracker::Missing> filled;
  rxGapTracker_.observe(packet.streamID(), offset, packet.sequenceNumber(), t, {}, &filled);
  // A gap filled after a loss request asked for it: the replay (or, now and
  // then, the original reordered past the request, which the second copy
  // then shows).
  if (packet.receiveOrigin() == wire::ReceiveOrigin::rebuilt) packet.setReceiveCopies(0);
  if (filled && filled->lastRequested > 0 && packet.receiveOrigin() == wire::ReceiveOrigin::arrived) {
    packet.setReceiveOrigin(wire::ReceiveOrigin::replayed);
  }
  // 5-6.
  std::lock_guard decodeGuard(decodeLock_);
  decodedPlaybackPacketsScratch_.clear();
  if (packet.codec() == Codec::opus || packet.audioSamples().count() >= 1) {
    decodedPlaybackPacketsScratch_.push_back(std::move(packet));
  }
  if (!decodedPlaybackPacketsScratch_.empty()) ingestReceivedPackets(decodedPlaybackPacketsScratch_, t);
  decodedPlaybackPacketsScratch_.clear();
}

void CoreAudioPCMBridge::ingestReceivedPackets(std::vector<wire::NativeAudioPacket>& packets, double arrivedAt) {
  std::lock_guard guard(lock_);
  const double t = now();
  bool drain = false;
  for (auto& packet : packets) {
    const uint32_t streamID = packet.streamID();
    const uint32_t sequence = packet.sequenceNumber();
    ReceiveStreamState* stream = receiveStream(streamID);
    // 1. Admission again, under the lock.
    if (!playbackOutputActiveAtomic_.load(std::memory_order_acquire) || !stream ||
        std::find(activeStreamIDs_.begin(), activeStreamIDs_.end(), streamID) == activeStreamIDs_.end()) {
      recycleSampleBuffers(packet);
      continue;
    }
    // 2. Timing and epoch.
    const bool shapeChanged = updateStreamTiming(*stream, packet);
    const auto& last = stream->lastPlayedSequence;
    if (shapeChanged && last && sequence != *last && sequence != *last + 1) {
      resetSequenceEpoch(streamID, sequence, EpochResetReason::packetTimingChange, std::nullopt, false);
    } else if (detectsSequenceRestart(streamID, sequence) && !sealedBeforeLaterSequences(*stream, packet)) {
      resetSequenceEpoch(streamID, sequence, EpochResetReason::arrival, std::nullopt, true);
    }
    // 3. Presence, and the most advanced sequence seen.
    stream->observePresence(packet.channelOffset(), packet.channelOffset() + packet.payloadChannelCount(), sequence);
    if (!stream->newestSequence || static_cast<uint32_t>(sequence - *stream->newestSequence) - 1u < 0x7FFFFFFEu) {
      // What this sequence passes is a hole in the cushion from now on:
      // the sequences none of which came yet, and the one that was the
      // newest if it is not whole. Until passed, a sequence still in part
      // leaves the reader nothing short: its first datagram raised the
      // count by its block, beyond what the reader takes in its next call.
      // Timed by the kernel's receipt: a wait of this thread between two
      // reads is no hole the network left.
      if (stream->newestSequence) {
        const uint32_t newest = *stream->newestSequence;
        const uint32_t skipped = std::min(sequence - newest - 1u, ReceiveStreamState::kHoleSlots);
        const double arrival = arrivalOf(packet, t);
        for (uint32_t k = 1; k <= skipped; ++k) {
          const uint32_t s = sequence - k;
          stream->holesOpened[s % ReceiveStreamState::kHoleSlots] = {s, arrival};
        }
        if (const PacketAssembly* partial = receiveQueue_.find(StreamSequenceKey{streamID, newest});
            partial && !partial->drainScheduled && sequence - newest <= ReceiveStreamState::kHoleSlots) {
          stream->holesOpened[newest % ReceiveStreamState::kHoleSlots] = {newest, arrival};
        }
      }
      stream->newestSequence = sequence;
    }
    // The sender's clock, from every datagram: a late or repeated one only
    // lies above the envelope the estimate rests on.
    observeSenderClock(*stream, packet, arrivalOf(packet, t), t);
    // What comes of a sequence played without it (a repair that came back
    // too late, an original held up) is lateness the buffer did not
    // cover: counted like any arrival's, so the buffer grows to hold the
    // next. Dropped with its played sequence, the repairs of frame-split
    // sequences never counted, and the buffer stayed a loss request short.
    if (last && sequence - *last - 1u >= 0x7FFFFFFFu && stream->lostSequences.arrivedLate(sequence)) {
      stream->lateness.hold(stream->arrivalLateness, t);
    }
    // Whether a datagram that came sealed was sent again: sealed after
    // datagrams of the sequences behind it, a replay; before them, the
    // original, however late and whatever was asked for meanwhile.
    if (const std::optional<uint64_t>& seal = packet.sealSequence();
        seal && packet.receiveOrigin() != wire::ReceiveOrigin::rebuilt) {
      if (const std::optional<bool> replay = stream->sealedAfterLaterSequences(sequence, *seal)) {
        packet.setReceiveOrigin(*replay ? wire::ReceiveOrigin::replayed : wire::ReceiveOrigin::arrived);
      }
      stream->noteSeal(sequence, *seal);
    }
    // 4. Played already.
    if (stream->wasPlayed(sequence)) {
      countLateArrival(*stream, packet);
      // The packet (and its samples) go with it; its buffer finds its pool.
      packet = wire::NativeAudioPacket();
      droppedFragmentCount_ += 1;
      continue;
    }
    // 5. Assembly.
    const StreamSequenceKey key{streamID, sequence};
    PacketAssembly* queued = receiveQueue_.find(key);
    bool isNew = false;
    if (queued) {
      if (queued->lastRequested > 0 && queued->answeredAt < 0) queued->answeredAt = t;
      const auto duplicate = std::find_if(queued->packets.begin(), queued->packets.end(),
                                          [&](const wire::NativeAudioPacket& p) {
                                            return p.channelOffset() == packet.channelOffset() &&
                                                   p.frameOffset() == packet.frameOffset();
                                          });
      if (duplicate != queued->packets.end()) {
        // Another copy of one taken for a repair (rebuilt from parity, or
        // taken for a replay): more copies than the sequence was asked for
        // show that the original was only late.
        if (duplicate->receiveOrigin() != wire::ReceiveOrigin::arrived &&
            packet.receiveOrigin() != wire::ReceiveOrigin::rebuilt) {
          if (stream->isOriginalCopy(packet, duplicate->receiveCopies())) {
            duplicate->setReceiveOrigin(wire::ReceiveOrigin::arrived);
            stream->lossCounts.late += 1;
          }
          duplicate->setReceiveCopies(duplicate->receiveCopies() + 1);
        }
        recoveryDuplicatePacketCount_ += 1;
        recycleSampleBuffers(packet);
        continue;
      }
      if ((queued->answersRequest || queued->lastRequested > 0) && !packet.sealSequence() &&
          packet.receiveOrigin() == wire::ReceiveOrigin::arrived) {
        packet.setReceiveOrigin(wire::ReceiveOrigin::replayed);
      }
    } else {
      queued = receiveQueue_.push(key, t);
      if (!queued) {
        // Every assembly is in use: the store is sized to the streams'
        // queue limits and the next tick makes more; until then the
        // sequence is dropped like one over its limit, and counted so.
        assemblyExhaustedDropCount_ += 1;
        if (stream->lastUnqueuedSequence != sequence) {
          stream->lastUnqueuedSequence = sequence;
          overrunSequenceCount_ += 1;
        }
        requestAssemblyReserve();
        recycleSampleBuffers(packet);
        continue;
      }
      ReceiveChannelMask required = routedReceiveChannels(streamID);
      const ReceiveChannelMask present = stream->presentChannels(sequence);
      if (!present.intersected(required).empty()) required = present.intersected(required);
      queued->requiredChannelsAtFirstFragment = required;
      // A replay opens the sequence: what else of it comes answers the
      // request too.
      queued->answersRequest = packet.receiveOrigin() == wire::ReceiveOrigin::replayed;
      isNew = true;
      if (last) {
        const uint32_t d = sequence - *last;
        if (d == 0 || d >= 0x7FFFFFFFu) stream->mayHoldStale = true;
      }
      if (receiveQueue_.freeCount() < assemblyLowWater_) requestAssemblyReserve();
    }
    PacketAssembly& assembly = *queued;
    // 6. The transit counts from the arrival read before the locks: a wait
    // for the drain's turn is no part of the link. Only datagrams that came
    // as sent: one rebuilt from parity is handed in when its group's parity
    // came, a replay a round trip after it was asked for, and neither wait
    // is the network's (taken, 5 % of bursty loss on a link that varied
    // nothing read as 20 to 26 ms of jitter).
    if (stream->hasJitter) {
      if (packet.receiveOrigin() == wire::ReceiveOrigin::arrived) {
        stream->jitter.transit.observe(sequence, packet.timestamp(), packet.headerTimestampMillis(), arrivedAt);
      }
      stream->jitter.observeArrival(packet, t);
    }
    // 7. Loss counting: the sequence is known to have come, and a datagram
    // that came as sent this far behind the newest is late (not lost).
    if (isNew) stream->markHeard(sequence);
    // Every datagram that brings something, not only a sequence's first: a
    // sequence plays once its last datagram is in, and a link that varies
    // each datagram's delay lets the first of several come early. Counted
    // at its first, the lateness of 10 ms sequences cut into four datagrams
    // through +-20 ms of variation read 21 to 33 ms where 40 was needed,
    // and nine blocks in ten played with a gap.
    stream->lateness.hold(stream->arrivalLateness, t);
    if (!isNew && packet.receiveOrigin() == wire::ReceiveOrigin::arrived && assembly.requestAttempts == 0 &&
        !assembly.answersRequest) {
      stream->partSpread.observe(t - assembly.firstArrival);
    }
    stream->lastCodec = packet.codec();
    stream->lastFrameCount = packet.frameCount();
    // One at or behind the last played sequence is stale: counted when it
    // is dropped as such.
    const bool stale = last && static_cast<uint32_t>(sequence - *last) - 1u >= 0x7FFFFFFEu;
    if (packet.receiveOrigin() == wire::ReceiveOrigin::arrived && stream->newestSequence && !stale) {
      const uint32_t behind = *stream->newestSequence - sequence;
      if (behind >= 1 && behind <= 0x7FFFFFFEu && behind >= nackReorderWindow(receiveBlockSeconds(streamID))) {
        stream->lossCounts.late += 1;
      }
    }
    // 8.
    assembly.packets.push_back(std::move(packet));
    stream->mostFragments = std::max(stream->mostFragments, assembly.packets.size());
    receivedPacketCount_ += 1;
    if (!assembly.drainScheduled) {
      ReceiveChannelMask required = assembly.requiredChannelsAtFirstFragment;
      if (required.empty()) {
        required = routedReceiveChannels(streamID);
        const ReceiveChannelMask present = stream->presentChannels(sequence).intersected(required);
        if (!present.empty()) required = present;
      }
      if (!required.empty() && PCMPacketAssembly::coversRequiredChannels(assembly.packets, required)) {
        assembly.drainScheduled = true;
        drain = true;
        ReceiveStreamState::HoleOpened& opened = stream->holesOpened[sequence % ReceiveStreamState::kHoleSlots];
        if (opened.sequence == sequence && opened.at >= 0) {
          stream->holeSpan.observe(std::max(arrivalOf(assembly.packets.back(), t) - opened.at, 0.0));
        } else {
          stream->holeSpan.observe(0);
        }
        opened.at = -1;
      }
    }
    // 9.
    stream->rxRawPackets += 1;
    if (isNew) {
      stream->receivedPacketCount += 1;
      stream->rxNewSequences += 1;
      if (stream->hasJitter) stream->jitter.observeSequence(sequence, totalPendingBlocks(streamID, receiveSource(streamID)), t);
    }
    // 10.
    refreshReceiveRuntime(streamID, 0, true);
  }
  const int64_t removed = enforceQueueLimits();
  if (removed >= 1) overrunSequenceCount_ += removed;
  if (drain) drainPlaybackQueue();
  receiveQueueHoldsSequences_.store(receiveQueue_.size() != 0, std::memory_order_relaxed);
}

void CoreAudioPCMBridge::observeSenderClock(ReceiveStreamState& stream, const wire::NativeAudioPacket& packet,
                                            double arrival, double readAt) {
  const int64_t frames = packet.frameCount();
  const int64_t rate = packet.sampleRate();
  if (frames < 1 || rate < 1) return;
  if (frames != stream.clockBlockFrames || rate != stream.clockRate) {
    stream.clockBlockFrames = frames;
    stream.clockRate = rate;
    stream.senderClock.setNominalRate(static_cast<double>(rate));
    stream.senderAudioAgainstHost.setNominalRate(static_cast<double>(rate));
    stream.senderHostAgainstOurs.reset();
    stream.clockNewestSequence.reset();
    stream.earliestArrivalOffset.reset();
    stream.lateness.dropHeld();
  }
  const uint32_t sequence = packet.sequenceNumber();
  if (!stream.clockNewestSequence) {
    stream.clockNewestSequence = sequence;
    stream.clockNewestPosition = 0;
  }
  // Sequences wrap at 32 bits: a packet's place is counted from the newest
  // one seen, either way.
  const auto ahead = static_cast<int32_t>(sequence - *stream.clockNewestSequence);
  const double position = stream.clockNewestPosition + static_cast<double>(ahead) * static_cast<double>(frames);
  if (ahead > 0) {
    stream.clockNewestSequence = sequence;
    stream.clockNewestPosition = position;
  }
  const int64_t windowsBefore = stream.senderClock.windowsClosed();
  const int64_t shiftsBefore = stream.senderClock.shifts();
  bool closed = stream.senderClock.observe(arrival, position);
  if (stream.senderClock.windowsClosed() != windowsBefore) {
    if (stream.senderClock.lastWindowExcluded() || stream.senderClock.shifts() != shiftsBefore) {
      stream.lateness.dropHeld();
    } else {
      stream.lateness.commitHeld();
    }
  }
  // Its lateness (counted for a sequence's first datagram: a replay of one
  // that came is no late arrival), against the envelope the estimate has fitted (which
  // follows the sender's drift) or, until one is, the earliest seen. From
  // our read, not the kernel's receipt: a datagram this thread got to late
  // is late for the playout all the same.
  const double offset = readAt - position / static_cast<double>(rate);
  stream.earliestArrivalOffset = std::min(stream.earliestArrivalOffset.value_or(offset), offset);
  const double envelope =
      stream.senderClock.fitted() ? stream.senderClock.envelopeAt(arrival) : *stream.earliestArrivalOffset;
  stream.arrivalLateness = offset - envelope;
  // A build time that is no time (a sender that leaves it out) leaves the
  // legs alone; one that lies only misleads its own stream, as its arrivals
  // could.
  const double built = packet.timestamp();
  if (std::isfinite(built) && built > 0) {
    closed = stream.senderAudioAgainstHost.observe(built, position) || closed;
    // The host leg from when the datagram left rather than when its audio
    // was complete: the wait between (the graph's processing, the outbound
    // worker's wake, the pacing) is the sender's load, which wandered by
    // hundreds of microseconds over seconds beside busy cores and leant the
    // leg by 5 to 40 ppm for a minute.
    // A datagram rebuilt from parity never crossed the link: when it is
    // handed in is when its parity came, and the time its outer header
    // carries is no departure of its own (through two programs under 3 %
    // of bursty loss, one or two a second carried one 20 to 150 ms after
    // they were handed in). Taken as sightings, each lay that far under
    // the envelope, the leg's error stayed in the thousands of ppm for as
    // long as the windows hold it, and the pitch followed the arrivals'
    // own estimate through the sender's bursts: 5 to 11 ppm off on one
    // clock for tens of seconds.
    if (packet.receiveOrigin() != wire::ReceiveOrigin::rebuilt) {
      const double departed = TransitJitterTracker::earliestDepartureSeconds(built, packet.headerTimestampMillis());
      closed = stream.senderHostAgainstOurs.observe(arrival, departed) || closed;
    }
  }
  if (closed) publishSenderClock(stream);
}

void CoreAudioPCMBridge::publishSenderClock(ReceiveStreamState& stream) {
  ReceiveSourceRuntime* source = receiveSource(stream.streamID);
  if (!source) return;
  // The last estimate holds across an epoch reset: the sender's clock is
  // the same clock after its stream restarts.
  //
  // Where the sender says when it built its datagrams, the two legs see the
  // same network as the arrivals without the phases of the sender's bursts,
  // and are the better: the arrivals are taken over them only while those
  // say nothing yet, or while the arrivals' own fit of now claims less than
  // half their error (a clean link, read exactly within a second or two).
  // Chosen by the smaller claimed error alone, the choice swung between the
  // two at nearly equal claims, and an arrivals' estimate kept from before
  // its fit lost its footing (20 ppm off under +-20 ms) beat the legs'
  // moment of doubt and pulled the pitch 10 ppm for seconds.
  // The arrivals' windows sit above their envelope by the phases of the
  // sender's bursts as much as by any load, so their lean says nothing of
  // the load; the legs' does (the host-to-host leg's datagrams are stamped
  // as they were built).
  // Each is held as its last valid estimate, but with the doubt its fit of
  // now has come to, so that what the load once leant is not kept as the
  // sender's clock once the fit has lost its footing; which one is taken
  // goes by what they claimed when valid.
  TimelineRateEstimator::Estimate e = stream.senderClock.heldEstimate();
  e.leanPpm = 0;
  const TimelineRateEstimator::Estimate& arrivals = stream.senderClock.estimate();
  const TimelineRateEstimator::Estimate audio = stream.senderAudioAgainstHost.heldEstimate();
  const TimelineRateEstimator::Estimate host = stream.senderHostAgainstOurs.heldEstimate();
  const double legsError = audio.errorPpm + host.errorPpm;
  const double legsClaim =
      stream.senderAudioAgainstHost.lastEstimate().errorPpm + stream.senderHostAgainstOurs.lastEstimate().errorPpm;
  bool exact = false;
  if (audio.valid && host.valid && legsClaim <= TimelineRateEstimator::kMaximumErrorPpm &&
      !(arrivals.valid && 2 * arrivals.errorPpm < legsClaim)) {
    // The two hosts' clocks count as one until the host-to-host leg rules
    // that out by itself, as the render's one-clock rule asks of a whole
    // estimate: by twice its error in the whole and its newer half, over a
    // span longer than a loaded start-up and by more than a loaded host's
    // timing wanders. Its first seconds under jitter read 5 to 25 ppm where
    // the hosts were one (a least delay falling as the programs started),
    // while the sender's audio against its host was exact from the first
    // seconds; taken whole, the estimate kept two graphs 100 ppm apart at
    // one clock for the first 12 s and then 5 to 13 ppm short of their drift.
    const bool hostCounts =
        ReceiveSourceRuntime::rulesOutOneClock(host.ppm, host.recentPpm, host.errorPpm, host.spanSeconds);
    const double hostPpm = hostCounts ? host.ppm : 0.0;
    const double hostRecentPpm = hostCounts ? host.recentPpm : 0.0;
    e.ppm = ((1 + audio.ppm / 1e6) * (1 + hostPpm / 1e6) - 1) * 1e6;
    e.errorPpm = legsError;
    e.leanPpm = audio.leanPpm + host.leanPpm;
    e.recentPpm = ((1 + audio.recentPpm / 1e6) * (1 + hostRecentPpm / 1e6) - 1) * 1e6;
    e.spanSeconds = std::min(audio.spanSeconds, host.spanSeconds);
    e.valid = true;
    exact = !hostCounts;
  }
  if (!e.valid) return;
  source->senderClockPpm = e.ppm;
  source->senderClockErrorPpm = e.errorPpm;
  source->senderClockLeanPpm = e.leanPpm;
  source->senderClockRecentPpm = e.recentPpm;
  source->senderClockSpanSeconds = e.spanSeconds;
  source->senderClockValid = e.valid;
  source->senderClockExact = exact;
}

bool CoreAudioPCMBridge::updateStreamTiming(ReceiveStreamState& stream, const wire::NativeAudioPacket& packet) {
  const int64_t b = std::max<int64_t>(packet.frameCount(), 1);
  const int64_t r = std::max<int64_t>({packet.sampleRate(), playbackSampleRate_, 1});
  const double t = now();
  if (stream.hasJitter) {
    const int64_t oldFrames = stream.jitter.blockFrames;
    const int64_t oldRate = stream.jitter.sampleRate;
    stream.jitter.applyBlockShape(b, r, t);
    refreshReceiveRuntime(stream.streamID, 0, true);
    const bool changed = b != oldFrames || r != oldRate;
    // Shorter blocks mean more of them for the same buffer: the store may
    // need more assemblies.
    if (changed) requestAssemblyReserve();
    return changed;
  }
  const auto it = jitterBufferSecondsByStreamID_.find(stream.streamID);
  stream.jitter.begin(stream.streamID, b, r, it != jitterBufferSecondsByStreamID_.end() ? it->second : jitterBufferSeconds_,
                      t);
  stream.hasJitter = true;
  refreshReceiveRuntime(stream.streamID, 0, true);
  return false;
}

// A datagram sealed before datagrams of the sequences after it was sent
// among them and held up on the way, however far behind it lands: the
// sender's numbering goes on. Taken for a restart near zero, an original
// held 300 ms in a stream's first second reset the epoch: its sequence,
// long played, played again, and the drain's way back to the newest
// counted the 118 sequences it passed, played already, as lost.
bool CoreAudioPCMBridge::sealedBeforeLaterSequences(const ReceiveStreamState& stream,
                                                    const wire::NativeAudioPacket& packet) {
  const std::optional<uint64_t>& seal = packet.sealSequence();
  if (!seal || packet.receiveOrigin() == wire::ReceiveOrigin::rebuilt) return false;
  return stream.sealedAfterLaterSequences(packet.sequenceNumber(), *seal) == std::optional<bool>(false);
}

bool CoreAudioPCMBridge::detectsSequenceRestart(uint32_t streamID, uint32_t sequence) const {
  const ReceiveStreamState* stream = receiveStream(streamID);
  if (!stream) return false;
  int64_t w = playbackBaseTargetBlocks_;
  if (stream->hasJitter) {
    w = stream->jitter.targetSequenceDepth;
  } else if (const auto* source = receiveSource(streamID)) {
    w = source->actualLatencyBlocks;
  }
  return PCMReceiveBufferPolicy::isSequenceRestart(stream->lastPlayedSequence, sequence, std::max<int64_t>(w, 1));
}

void CoreAudioPCMBridge::resetSequenceEpoch(uint32_t streamID, uint32_t candidate, EpochResetReason reason,
                                            std::optional<uint32_t> keepFrom, bool preservationRequested) {
  ReceiveStreamState* stream = receiveStream(streamID);
  if (!stream) return;
  const double t = now();
  // 1-3.
  const std::optional<uint32_t> expected =
      stream->lastPlayedSequence ? std::optional<uint32_t>(*stream->lastPlayedSequence + 1) : std::nullopt;
  ReceiveSourceRuntime* source = receiveSource(streamID);
  const int64_t cacheBlocks = source ? source->bufferedPlayoutBlocks() : 0;
  const bool preserve = preservationRequested && source &&
                        (source->hasLastSamplesAtomic.load(std::memory_order_acquire) || cacheBlocks > 0);
  int64_t depth = playbackBaseTargetBlocks_;
  if (stream->hasJitter) {
    depth = stream->jitter.targetSequenceDepth;
  } else if (source) {
    depth = source->actualLatencyBlocks;
  }
  const int64_t window = std::min<int64_t>(std::max<int64_t>(depth, 1) + 128, 24576);
  // 4-5. Sequences of the stream go, except those within the window from
  // keepFrom (a restarted sender's queued audio).
  int64_t removedQueued = 0;
  for (PacketAssembly* a = receiveQueue_.oldest(streamID); a;) {
    PacketAssembly* next = a->newer;
    const uint32_t delta = a->key.sequenceNumber - keepFrom.value_or(0);
    if (!keepFrom || delta > 0x7FFFFFFEu || delta > static_cast<uint32_t>(window)) {
      recyclePacketAssembly(a);
      removedQueued += 1;
    }
    a = next;
  }
  // 6-7.
  stream->lastPlayedSequence.reset();
  stream->mayHoldStale = false;
  stream->newestSequence.reset();
  stream->holesOpened = {};
  stream->clearPlayed();
  stream->forgetLossMemory();
  // A restarted sender's timeline starts again; its clock's last estimate
  // stays with the source.
  stream->senderClock.reset();
  stream->senderAudioAgainstHost.reset();
  stream->senderHostAgainstOurs.reset();
  stream->clockNewestSequence.reset();
  stream->earliestArrivalOffset.reset();
  stream->lateness.dropHeld();
  // The channels' previous diagnostics go (the next tick takes each as
  // seen for the first time); marked rather than erased: this runs on the
  // receive thread, which frees nothing.
  stream->previousDiagnosticsStale = true;
  stream->receivedPacketCount = stream->releasedPacketCount = 0;
  stream->cumulativeQueueWaitSeconds = 0;
  stream->lastOpusDecodedSequence.reset();
  stream->lastOpusDecodedTimestamp.reset();
  stream->opusDecodedChannels = {};
  // 8. Drift state is the render's: ask it.
  if (source) {
    source->renderResetRequests.fetch_or(ReceiveSourceRuntime::kResetDrift, std::memory_order_relaxed);
    source->renderResetGeneration.fetch_add(1, std::memory_order_release);
  }
  // 9.
  receiveEventThrottle_.clear();
  // 10. (The tracker's lock, one shard at a time; the offsets of a stream
  // are few: one per datagram position of its packets.)
  rxGapTracker_.removeStream(streamID);
  // 11.
  stream->forgetPresence();
  // 12.
  if (stream->hasJitter) stream->jitter.resetForSequenceEpoch(preserve, t);
  // 13. Preserving keeps the playout buffer and plays on from it: the
  // controller's memory, the prebuffer request and the render's drift and
  // concealment state start over (a soft retarget).
  if (preserve) {
    source->softRetarget(t);
  } else {
    if (source) source->resetPlayout(t);
    refreshReceiveRuntime(streamID, 0, true);
  }
  // 14.
  ReceiveEventReport detail;
  detail.reason = reason;
  detail.hasDetail = true;
  detail.detail = {removedQueued, preserve ? 1 : 0, cacheBlocks, 0, 0};
  logReceiveEvent(ReceiveEvent::sequenceEpochReset, streamID, expected, candidate,
                  stream->hasJitter ? std::optional<double>(stream->jitter.audioBufferSeconds) : std::nullopt,
                  &detail);
}

PacketAssembly* CoreAudioPCMBridge::acquirePacketAssembly() { return receiveQueue_.acquireLoose(now()); }

void CoreAudioPCMBridge::recyclePacketAssembly(PacketAssembly* assembly) {
  recycleSampleBuffers(assembly->packets);
  // Back to the store's free list (its capacity covers the whole store):
  // nothing is given back to the allocator here.
  receiveQueue_.release(assembly);
}

int64_t CoreAudioPCMBridge::queueLimit(uint32_t streamID, int64_t cachedBlocks) const {
  const ReceiveStreamState* stream = receiveStream(streamID);
  const bool hasJitter = stream && stream->hasJitter;
  const int64_t d = hasJitter ? stream->jitter.targetSequenceDepth : playbackBaseTargetBlocks_;
  const int64_t hardCap = std::min<int64_t>(std::max<int64_t>(d + 128, 64), 24576);
  const int64_t b = hasJitter ? stream->jitter.blockFrames : packetFrameCount_;
  const int64_t r = hasJitter ? stream->jitter.sampleRate : playbackSampleRate_;
  const double blockMs = static_cast<double>(b < 2 ? 1 : b) / static_cast<double>(std::max<int64_t>(r, 1)) * 1000.0;
  if (!(blockMs > 0)) return hardCap;
  const int64_t perSecond = static_cast<int64_t>(std::ceil(1000.0 / blockMs));
  const int64_t minKeep = std::max<int64_t>(perSecond, 64);
  const auto it = jitterBufferSecondsByStreamID_.find(streamID);
  const double bufferSeconds = it != jitterBufferSecondsByStreamID_.end() ? it->second : jitterBufferSeconds_;
  const int64_t bufferBlocks = static_cast<int64_t>(std::ceil(bufferSeconds * 1000.0 / blockMs));
  return std::max(minKeep, std::min(std::max(bufferBlocks + minKeep, minKeep) - cachedBlocks, hardCap));
}

int64_t CoreAudioPCMBridge::enforceQueueLimits() {
  int64_t total = 0;
  for (const uint32_t streamID : activeStreamIDs_) {
    const ReceiveSourceRuntime* source = receiveSource(streamID);
    total += trimQueuedSequences(streamID, queueLimit(streamID, source ? source->bufferedPlayoutBlocks() : 0));
  }
  return total;
}

void CoreAudioPCMBridge::requestAssemblyReserve() {
  // A post of the worker's semaphore: no allocation, no wait. The flag
  // stays for the tick when no worker runs.
  assemblyReserveRequested_.store(true, std::memory_order_relaxed);
  receiveStoreWorker_.wake();
}

void CoreAudioPCMBridge::serviceAssemblyReserve() {
  assemblyReserveRequested_.store(false, std::memory_order_relaxed);
  // Ahead of what is queued by what the routed streams bring in 50 ms, and
  // 64 more, never beyond what they may queue: each its limit and one more
  // before its trim. The receive thread wakes the store worker once fewer
  // than half of them are free; a burst that came between two 10 ms ticks,
  // with growth only on the tick, was dropped past that lead. The assemblies are
  // made only as queues grow: a queue limit of 24576 sequences is memory
  // the store should not hold for a stream that never queues that deep.
  size_t have = 0;
  size_t wanted = kInitialAssemblies;
  size_t packets = 4;
  {
    std::lock_guard guard(lock_);
    size_t limits = kAssemblySlack;
    size_t lead = kAssemblySlack;
    for (const uint32_t id : activeStreamIDs_) {
      limits += static_cast<size_t>(queueLimit(id, 0)) + 1;
      lead += static_cast<size_t>(std::ceil(kAssemblyLeadSeconds / receiveBlockSeconds(id)));
      if (const ReceiveStreamState* stream = receiveStream(id)) packets = std::max(packets, stream->mostFragments);
    }
    wanted = std::max(wanted, std::min(limits, receiveQueue_.size() + lead));
    assemblyLowWater_ = lead / 2;
    have = receiveQueue_.capacity();
  }
  // Grown as soon as more are wanted; given back only once far fewer are,
  // so that queues moving back and forth do not rebuild the store.
  if (wanted <= have && have <= 2 * wanted) return;
  // Room for as many datagrams as the streams' sequences come in (up to the
  // usual 32); a sequence of more grows its assembly once.
  packets = std::min(packets, PacketAssembly::kReservedPackets);
  for (;;) {
    ReceiveSequenceQueue::Resize resize = ReceiveSequenceQueue::prepareResize(have, wanted, packets);
    std::lock_guard guard(lock_);
    if (receiveQueue_.adopt(resize)) break;
    have = receiveQueue_.capacity();  // another caller resized meanwhile
    if (wanted <= have && have <= 2 * wanted) break;
  }
  // What the resize replaced goes with `resize`, after the lock.
}

int64_t CoreAudioPCMBridge::trimQueuedSequences(uint32_t streamID, int64_t keep) {
  const int64_t queued = sequenceQueueCount(streamID);
  const int64_t n = queued - std::max<int64_t>(keep, 0);
  if (n < 1) return 0;
  int64_t dropped = 0;
  int64_t fragments = 0;
  std::optional<uint32_t> first;
  uint32_t lastDropped = 0;
  // The first n in arrival order.
  while (dropped < n) {
    PacketAssembly* a = receiveQueue_.oldest(streamID);
    if (!a) break;
    fragments += static_cast<int64_t>(a->packets.size());
    if (!first) first = a->key.sequenceNumber;
    lastDropped = a->key.sequenceNumber;
    recyclePacketAssembly(a);
    dropped += 1;
  }
  droppedFragmentCount_ += fragments;
  ReceiveStreamState* stream = receiveStream(streamID);
  const std::optional<double> configured =
      stream && stream->hasJitter ? std::optional<double>(stream->jitter.audioBufferSeconds) : std::nullopt;
  logReceiveEvent(ReceiveEvent::queueTrimDrop, streamID, first, first, configured);
  if (dropped >= 2) {
    ReceiveEventReport detail;
    detail.hasDetail = true;
    detail.detail = {dropped, fragments, 0, 0, 0};
    logReceiveEvent(ReceiveEvent::queueTrimDrop, streamID, lastDropped, lastDropped, configured, &detail);
  }
  if (stream && stream->hasJitter) {
    stream->jitter.droppedFragments += 1;
    if (stream->jitter.phase == StreamJitterPhase::playing) stream->jitter.phase = StreamJitterPhase::resync;
  }
  refreshReceiveRuntime(streamID, 0, true);
  return dropped;
}

}  // namespace ardvex::engine
