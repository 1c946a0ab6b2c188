// Loss repair: the 10 ms request tick on the receiving side, and the replay
// of retained datagrams on the sending side.

#include <algorithm>
#include <cmath>
#include <limits>

#include "ArdvexCore/engine/CoreAudioPCMBridge.h"
#include "ArdvexCore/policies/FileLogger.h"

namespace ardvex::engine {

namespace {

// The rules every missing sequence meets before it is asked for: at most
// eight requests, never one a replay could no longer beat to playout, and a
// cooldown of one and a half round trips (at least 30 ms) between two.
constexpr int64_t kMaxRequests = 8;
constexpr double kSafetyMargin = CoreAudioPCMBridge::kNACKSafetySeconds;
// What one message carries (its encoding keeps the first 128).
constexpr size_t kSequencesPerMessage = 128;

struct RequestTiming {
  double cooldown = 0;
  double rtt = 0;
  double budget = 0;
  bool stillInTime(double now, double detected) const {
    return !std::isfinite(budget) || budget - (now - detected) > rtt + kSafetyMargin;
  }
};

}  // namespace

// A sequence less than 7.5 ms of packets behind the newest may still be on
// its way, reordered (at least one sequence, at most three). Counted as
// three sequences at every packet time, a 20 ms loss was asked for 60 ms
// after it, and a replay lost in turn came back after a 100 ms buffer had
// played its sequence.
uint32_t CoreAudioPCMBridge::nackReorderWindow(double blockSeconds) {
  if (!(blockSeconds > 0)) return kNACKMostReorderSequences;
  const double sequences = std::ceil(kNACKReorderSeconds / blockSeconds - 1e-9);
  return static_cast<uint32_t>(std::clamp(sequences, 1.0, static_cast<double>(kNACKMostReorderSequences)));
}

double CoreAudioPCMBridge::nackCooldownSeconds(double roundTripSeconds) {
  return std::max(1.5 * roundTripSeconds, kNACKLeastCooldownSeconds);
}

void CoreAudioPCMBridge::emitNACKRequests() {
  reportNACKReplays();
  if (assemblyReserveRequested_.load(std::memory_order_relaxed)) serviceAssemblyReserve();
  if (!sendNACK) return;
  const double t = now();
  struct StreamRequests {
    uint32_t streamID = 0;
    std::string endpoint;
    RequestTiming timing;
    uint32_t reorder = kNACKMostReorderSequences;
    // Queued sequences that arrived in part: a lost datagram of a sequence
    // cut into several (frame-split PCM) leaves no gap in any shard, since
    // the sequence's other datagrams arrived.
    std::vector<uint32_t> incomplete;
  };
  std::vector<StreamRequests> streams;
  {
    std::lock_guard guard(lock_);
    applyPendingEndpointKeys();
    for (const uint32_t id : activeStreamIDs_) {
      const auto endpoint = lastEndpointKeyByStreamID_.find(id);
      if (endpoint == lastEndpointKeyByStreamID_.end() || endpoint->second.empty()) continue;
      StreamRequests& r = streams.emplace_back();
      r.streamID = id;
      r.endpoint = endpoint->second;
      const std::optional<double> rtt = peerRTTTracker_.srtt(r.endpoint);
      r.timing.cooldown = rtt ? nackCooldownSeconds(*rtt) : 0.075;
      r.timing.rtt = rtt.value_or(0.05);
      const ReceiveStreamState* stream = receiveStream(id);
      r.timing.budget = automaticBufferSeconds(id).value_or(
          stream && stream->hasJitter ? stream->jitter.audioBufferSeconds : jitterBufferSeconds_);
      r.reorder = nackReorderWindow(receiveBlockSeconds(id));
      if (!stream || !stream->newestSequence || routedReceiveChannels(id).empty()) continue;
      const double spread = stream->partSpread.covering(kLatenessRecurringArrivals);
      const double partWait = std::max(kNACKReorderSeconds, spread);
      // Newest first; a replay reaches no further back than the sender's
      // retain store, and an older sequence has less time left still.
      size_t walked = 0;
      for (const PacketAssembly* a = receiveQueue_.newest(id); a && walked < static_cast<size_t>(PCMRetainBuffer::kDefaultCapacity);
           a = a->older, ++walked) {
        if (!r.timing.stillInTime(t, a->firstArrival)) break;
        const uint32_t behind = *stream->newestSequence - a->key.sequenceNumber;
        if (a->drainScheduled || behind > 0x7FFFFFFEu) continue;
        // A sequence's datagrams leave together, so one still in part once
        // the spread its datagrams recur with has passed since its first
        // came has lost some, whether or not a later sequence came yet: at
        // long device periods the next one is a whole period away, and a
        // loss asked for only then came back after its sequence had played.
        // Where that spread is more than the reorder allowance, a
        // later sequence proves nothing: through +-5 ms of variation a
        // link that lost nothing had 540 sequences a minute asked for, and
        // the replays that came first read as lateness and lifted the
        // automatic buffer by 40 ms.
        const bool overdue = t - a->firstArrival >= partWait;
        const bool passed = behind >= r.reorder && spread <= kNACKReorderSeconds;
        if (!overdue && !passed) continue;
        if (a->requestAttempts >= kMaxRequests) continue;
        // A replay that came (its first datagram the spread they recur with
        // ago) and left the sequence in part lost some of it in turn: asked
        // for again now. The cooldown is for replays still on their way; on
        // a short round trip its 30 ms, on the 10 ms tick often 40, let a
        // sequence whose replay a burst took twice play in part.
        const bool answered = a->answeredAt >= 0 && t - a->answeredAt >= partWait &&
                              t - a->lastRequested >= r.timing.rtt;
        if (a->lastRequested != 0 && t - a->lastRequested < r.timing.cooldown && !answered) continue;
        r.incomplete.push_back(a->key.sequenceNumber);
      }
    }
  }
  std::vector<std::pair<uint16_t, std::vector<uint32_t>>> perOffset;
  std::vector<uint32_t> list;
  for (StreamRequests& r : streams) {
    const uint32_t id = r.streamID;
    perOffset.clear();
    list = std::move(r.incomplete);
    const std::vector<uint16_t> offsets = rxGapTracker_.channelOffsets(id);
    for (const uint16_t offset : offsets) {
      std::vector<uint32_t> due = rxGapTracker_.dueSequences(id, offset, kMaxRequests, r.reorder, t,
                                                             r.timing.cooldown, r.timing.budget, r.timing.rtt,
                                                             kSafetyMargin);
      if (due.empty()) continue;
      list.insert(list.end(), due.begin(), due.end());
      perOffset.emplace_back(offset, std::move(due));
    }
    if (list.empty()) continue;
    std::sort(list.begin(), list.end());
    list.erase(std::unique(list.begin(), list.end()), list.end());
    // Every candidate goes out, in messages of at most 128: a request is
    // marked only once it is sent.
    const bool infinite = !std::isfinite(r.timing.budget);
    for (size_t first = 0; first < list.size(); first += kSequencesPerMessage) {
      const size_t end = std::min(list.size(), first + kSequencesPerMessage);
      wire::NativeNACKMessage message{id, std::vector<uint32_t>(list.begin() + static_cast<std::ptrdiff_t>(first),
                                                                list.begin() + static_cast<std::ptrdiff_t>(end))};
      const size_t shards = static_cast<size_t>(std::count_if(perOffset.begin(), perOffset.end(), [&](const auto& o) {
        return std::any_of(o.second.begin(), o.second.end(), [&](uint32_t q) {
          return std::binary_search(message.missingSequences.begin(), message.missingSequences.end(), q);
        });
      }));
      sendNACK(message, r.endpoint);
      FileLogger::shared().log(
          "event=nack-request stream=" + std::to_string(id) + " shards=" + std::to_string(shards) +
              " requestedSeqs=" + std::to_string(message.missingSequences.size()) +
              " firstSeq=" + std::to_string(message.missingSequences.front()) +
              " lastSeq=" + std::to_string(message.missingSequences.back()) +
              " cooldownMs=" + std::to_string(static_cast<int64_t>(r.timing.cooldown * 1000.0)) +
              " rttMs=" + std::to_string(static_cast<int64_t>(r.timing.rtt * 1000.0)) + " latencyBudgetMs=" +
              (infinite ? std::string("inf") : std::to_string(static_cast<int64_t>(r.timing.budget * 1000.0))),
          "RuntimeAudit");
    }
    // Each shard and each queued sequence that is still missing something
    // records the request, however it became a candidate.
    for (const uint16_t offset : offsets) rxGapTracker_.markRequested(id, offset, list, t);
    std::lock_guard guard(lock_);
    ReceiveStreamState* stream = receiveStream(id);
    for (const uint32_t sequence : list) {
      if (stream) stream->noteRequested(sequence);
      if (PacketAssembly* a = receiveQueue_.find({id, sequence}); a && !a->drainScheduled) {
        a->lastRequested = t;
        a->answeredAt = -1;
        a->requestAttempts += 1;
      }
    }
  }
  servicePendingReceiveGrowth();
}

void CoreAudioPCMBridge::handleNACK(uint32_t streamID, std::span<const uint32_t> sequences,
                                    std::optional<std::string_view> endpointKey) {
  if (sequences.empty()) return;
  std::unique_lock guard(lock_);
  // A request names its sender: only the session that sends this stream to
  // that endpoint answers, so no peer can pull another peer's audio. Only a
  // request without a key may fall back to the stream's single session.
  const PCMTransmitSessionConfig* session = nullptr;
  int64_t candidates = 0;
  const PCMTransmitSessionConfig* only = nullptr;
  for (const auto& s : transmitSessions_) {
    if (s.streamID != streamID) continue;
    ++candidates;
    only = &s;
    if (endpointKey && s.endpointKey && *s.endpointKey == *endpointKey && !session) session = &s;
  }
  if (!endpointKey && candidates == 1) session = only;
  if (!session) return;
  const auto runtimeIt = transmitSessionRuntimes_.find(session->sessionID);
  if (runtimeIt == transmitSessionRuntimes_.end()) return;
  TransmitSessionRuntime& runtime = *runtimeIt->second;
  const PCMRetainBuffer& retain = runtime.retainBuffer;
  // The queue's storage is reserved for all of its places at construction.
  const int64_t slots = std::max<int64_t>(0, kMaxPendingOutboundItems - static_cast<int64_t>(pendingPreparedAudioSends_.size()));
  const int64_t cap = replayBudgetOf(*session);
  const int64_t already = runtime.nackReplayPacketsThisTick;
  // Live audio keeps the slots its next capture block takes: a replay takes
  // one only beyond them, and never the heap (replay is best effort; the
  // receiver conceals or asks again). Every slot is taken under the bridge
  // lock, held here, and slots come back without it, so the free count read
  // once can only grow while this runs.
  const int64_t poolFree = outboundSendPool_.availableCount();
  const int64_t poolReserve = sendPoolBlockSlotsFor(transmitSessions_, captureSampleRate_);
  const int64_t poolSpare = std::max<int64_t>(0, poolFree - poolReserve);
  const auto slotBytes = static_cast<size_t>(outboundSendPool_.slotCapacity());
  int64_t replayed = 0;
  int64_t refused = 0;  // for want of a slot
  bool poolOut = false;
  bool capHit = false;
  bool stop = false;
  for (const uint32_t sequence : sequences) {
    if (replayed >= slots) break;
    if (already + replayed >= cap) {
      capHit = true;
      break;
    }
    for (size_t i = 0; i < retain.count(); ++i) {
      const PCMRetainEntry& entry = retain.entry(i);
      if (entry.sequenceNumber != sequence) continue;
      // Once the pool has nothing to spare, what is left is only counted.
      if (poolOut) {
        ++refused;
        continue;
      }
      if (replayed >= slots) {
        stop = true;
        break;
      }
      if (already + replayed >= cap) {
        capHit = stop = true;
        break;
      }
      poolOut = replayed >= poolSpare;
      if (poolOut || entry.wire.size() > slotBytes) {
        ++refused;
        continue;
      }
      // Byte for byte the datagram first sent, to the session's own endpoint,
      // due at the next flush. The copy goes into a send-pool slot.
      PendingPreparedAudioSend& send = pendingPreparedAudioSends_.emplace_back();
      send.session = &runtime;
      send.data = outboundSendPool_.makeDatagram(entry.wire);
      send.endpointKey = &runtime.endpointKey;
      send.releaseAtSeconds = 0;
      sentPacketCount_.fetch_add(1, std::memory_order_relaxed);
      ++replayed;
    }
    if (stop) break;
  }
  runtime.nackReplayPacketsThisTick = already + replayed;
  retransmittedWireCount_.fetch_add(static_cast<uint64_t>(replayed), std::memory_order_relaxed);
  NACKReplayReport report;
  report.setSessionID(session->sessionID);
  report.streamID = streamID;
  report.requestedSequences = static_cast<int64_t>(sequences.size());
  report.replayed = replayed;
  report.availableQueueSlots = slots;
  report.availablePoolSlots = poolFree;
  report.poolReserve = poolReserve;
  report.poolRefused = refused;
  report.retainEntries = static_cast<int64_t>(retain.count());
  report.tickReplayed = already + replayed;
  report.cap = cap;
  report.capHit = capHit;
  nackReplayReports_.push(report);
  guard.unlock();
  // The replays leave now, not with the next live datagrams: at 10 ms
  // packets those are up to a packet away, and every round of a repair a
  // burst took again came that much later.
  if (replayed > 0) {
    RealtimeReclaimer::ReadSection section(reclaimer_, kReceiveReader);
    if (native::RealtimeWorkerThread* worker = outboundDrainWorkerPointer_.load(std::memory_order_seq_cst)) {
      worker->wake();
    }
  }
}

void CoreAudioPCMBridge::reportNACKReplays() {
  std::array<NACKReplayReport, NACKReplayReportQueue::kCapacity> reports;
  uint64_t dropped = 0;
  size_t count = 0;
  {
    std::lock_guard guard(lock_);
    count = nackReplayReports_.drain(reports, dropped);
  }
  for (size_t i = 0; i < count; ++i) {
    const NACKReplayReport& r = reports[i];
    FileLogger::shared().log("event=nack-replay session=" + std::string(r.sessionIDView()) +
                                 " stream=" + std::to_string(r.streamID) +
                                 " requestedSeqs=" + std::to_string(r.requestedSequences) +
                                 " replayed=" + std::to_string(r.replayed) +
                                 " availableQueueSlots=" + std::to_string(r.availableQueueSlots) +
                                 " availablePoolSlots=" + std::to_string(r.availablePoolSlots) +
                                 " poolReserve=" + std::to_string(r.poolReserve) +
                                 " poolRefused=" + std::to_string(r.poolRefused) +
                                 " retainEntries=" + std::to_string(r.retainEntries) +
                                 " tickReplayed=" + std::to_string(r.tickReplayed) + " cap=" + std::to_string(r.cap) +
                                 (r.capHit ? " capHit=true" : ""),
                             "RuntimeAudit");
  }
  if (dropped > 0) {
    FileLogger::shared().log("event=nack-replay-reports-dropped count=" + std::to_string(dropped), "RuntimeAudit");
  }
}

int64_t CoreAudioPCMBridge::replayBudgetOf(const PCMTransmitSessionConfig& session) {
  return std::max<int64_t>(expectedDatagramsPerSecond(session) / 2, 10);
}

}  // namespace ardvex::engine
