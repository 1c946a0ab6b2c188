// Loss repair: the 10 ms request tick on the receiving side, and the replay
// of retained datagrams on the sending side.

#include <algorithm>
#include <cmath>
#include <limits>

#include "ArdvexCore/engine/CoreAudioPCMBridge.h"
#include "ArdvexCore/policies/FileLogger.h"

namespace ardvex::engine {

void CoreAudioPCMBridge::emitNACKRequests() {
  reportNACKReplays();
  if (!sendNACK) return;
  const double t = now();
  std::vector<uint32_t> streams;
  std::map<uint32_t, std::string> endpoints;
  std::map<uint32_t, double> budgets;
  {
    std::lock_guard guard(lock_);
    applyPendingEndpointKeys();
    streams = activeStreamIDs_;
    endpoints = lastEndpointKeyByStreamID_;
    for (const uint32_t id : streams) {
      const ReceiveStreamState* stream = receiveStream(id);
      budgets[id] = stream && stream->hasJitter ? stream->jitter.audioBufferSeconds : jitterBufferSeconds_;
    }
  }
  std::vector<std::pair<uint16_t, std::vector<uint32_t>>> perOffset;
  std::vector<uint32_t> list;
  for (const uint32_t id : streams) {
    const auto endpoint = endpoints.find(id);
    if (endpoint == endpoints.end() || endpoint->second.empty()) continue;
    const std::optional<double> rtt = peerRTTTracker_.srtt(endpoint->second);
    const double cooldown = rtt ? std::max(1.5 * *rtt, 0.03) : 0.075;
    const double rttUsed = rtt.value_or(0.05);
    const double budget = budgets[id];
    perOffset.clear();
    list.clear();
    for (const uint16_t offset : rxGapTracker_.channelOffsets(id)) {
      // At most 8 requests; a sequence 1 or 2 behind the newest may still be
      // reordered in flight.
      std::vector<uint32_t> due = rxGapTracker_.dueSequences(id, offset, 8, 3, t, cooldown, budget, rttUsed, 0.01);
      if (due.empty()) continue;
      list.insert(list.end(), due.begin(), due.end());
      perOffset.emplace_back(offset, std::move(due));
    }
    if (list.empty()) continue;
    std::sort(list.begin(), list.end());
    list.erase(std::unique(list.begin(), list.end()), list.end());
    sendNACK(wire::NativeNACKMessage{id, list}, endpoint->second);
    const bool infinite = std::fabs(budget) > std::numeric_limits<double>::max();
    FileLogger::shared().log(
        "event=nack-request stream=" + std::to_string(id) + " shards=" + std::to_string(perOffset.size()) +
            " requestedSeqs=" + std::to_string(list.size()) + " firstSeq=" + std::to_string(list.front()) +
            " lastSeq=" + std::to_string(list.back()) +
            " cooldownMs=" + std::to_string(static_cast<int64_t>(cooldown * 1000.0)) +
            " rttMs=" + std::to_string(static_cast<int64_t>(rttUsed * 1000.0)) + " latencyBudgetMs=" +
            (infinite ? std::string("inf") : std::to_string(static_cast<int64_t>(budget * 1000.0))),
        "RuntimeAudit");
    for (const auto& [offset, due] : perOffset) rxGapTracker_.markRequested(id, offset, due, t);
  }
  servicePendingReceiveGrowth();
}

void CoreAudioPCMBridge::handleNACK(uint32_t streamID, std::span<const uint32_t> sequences,
                                    std::optional<std::string_view> endpointKey) {
  if (sequences.empty()) return;
  std::lock_guard guard(lock_);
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
  const int64_t expected = expectedDatagramsPerSecond(*session);
  const int64_t cap = 25 * expected > 999 ? 25 * expected / 100 : 10;
  const int64_t already = runtime.nackReplayPacketsThisTick;
  int64_t replayed = 0;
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
      if (replayed >= slots) {
        stop = true;
        break;
      }
      if (already + replayed >= cap) {
        capHit = stop = true;
        break;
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
  report.retainEntries = static_cast<int64_t>(retain.count());
  report.tickReplayed = already + replayed;
  report.cap = cap;
  report.capHit = capHit;
  nackReplayReports_.push(report);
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
                                 " retainEntries=" + std::to_string(r.retainEntries) +
                                 " tickReplayed=" + std::to_string(r.tickReplayed) + " cap=" + std::to_string(r.cap) +
                                 (r.capHit ? " capHit=true" : ""),
                             "RuntimeAudit");
  }
  if (dropped > 0) {
    FileLogger::shared().log("event=nack-replay-reports-dropped count=" + std::to_string(dropped), "RuntimeAudit");
  }
}

}  // namespace ardvex::engine
