// What an accepted control message records about the peer: its control
// timestamps (and this side's echoed ones, the proof of two-way control),
// its latencies and channel count, and the secure session derived from it.

#include "ArdvexApp/state/BridgeAppState.h"
#include "ArdvexCore/policies/ArdvexReceiveChannelCapacityPolicy.h"
#include "ArdvexCore/wire/EndpointKeyFormat.h"
#include "platform/text/TextNormalization.h"

namespace ardvex::app {

// Returns whether two-way control is confirmed as of now, which an earlier message may have
// achieved: a message without a usable echo still gives true while the last confirmation is inside
// the window.
bool BridgeAppState::recordPeerControlTimestamps(const Uuid& id, double controlTimestamp, double echoControlTimestamp,
                                                 double packetLatencyMs, double captureLatencyMs) {
  const double now = monotonicSeconds();
  // Works on a copy that is written back below, before the return value is computed from it.
  auto stats = tables_.connectionStats[id];
  if (controlTimestamp > 0) tables_.lastReceivedControlTimestampByConnectionID[id] = controlTimestamp;
  auto& outstandingByID = tables_.outstandingControlTimestampsByConnectionID;
  // The echo must equal an outstanding time exactly, and the match removes it, so each recorded
  // time confirms at most once and a repeated echo does not extend the window.
  if (auto outstanding = outstandingByID.find(id);
      echoControlTimestamp > 0 && outstanding != outstandingByID.end() && outstanding->second.erase(echoControlTimestamp) > 0) {
    if (outstanding->second.empty()) outstandingByID.erase(outstanding);
    // A time sent at 100.0 and echoed at 100.3 has age 0.3. An echo older than the window is still
    // used up, but leaves the previous confirmation as it was.
    const double age = now - echoControlTimestamp;
    if (age >= 0 && age <= kTwoWayControlWindowSeconds) stats.twoWayControlConfirmedAt = now;
  }
  // Zero or negative figures count as not reported and keep the last known value.
  if (packetLatencyMs > 0) stats.remotePacketLatencyMs = packetLatencyMs;
  if (captureLatencyMs > 0) stats.remoteCaptureLatencyMs = captureLatencyMs;
  tables_.connectionStats[id] = stats;
  if (selectedConnectionID() == id && stats.latencyInitialized) setLatencyMs(stats.latencyMs);
  return stats.twoWayControlConfirmedAt > 0 && now - stats.twoWayControlConfirmedAt <= kTwoWayControlWindowSeconds;
}

// Returns true when the caller has a change to act on: a new count stored in the row, or a known
// count that has dropped to zero.
bool BridgeAppState::applyPeerTransmitChannelCount(int64_t count, const Uuid& id) {
  const int64_t channels = ArdvexReceiveChannelCapacityPolicy::clampedReceiveChannelCount(count);
  auto counts = receiveChannelCounts();
  auto& stats = tables_.connectionStats[id];
  if (channels > 0) {
    counts[id] = channels;
    setReceiveChannelCounts(std::move(counts));
    stats.receiveChannelCount = channels;
    auto index = indexOfConnection(id);
    // The count is already recorded at this point; false just says the row is gone or held this
    // count before. Going from 2 to 8 rewrites the row, and a second 8 does not.
    if (!index || connections()[*index].lastKnownReceiveChannelCount == channels) return false;
    auto row = connections()[*index];
    row.lastKnownReceiveChannelCount = channels;
    replaceConnection(*index, std::move(row));
    return true;
  }
  // The published count takes precedence over the one in the stats, which serves when the map has
  // no entry.
  int64_t previous = stats.receiveChannelCount;
  if (auto known = counts.find(id); known != counts.end()) {
    previous = known->second;
    counts.erase(known);
    setReceiveChannelCounts(std::move(counts));
  }
  // Zero channels clears the figures measured on the old audio, so a later stream starts its
  // latency afresh. The row's lastKnownReceiveChannelCount is left alone and keeps the last
  // nonzero count.
  stats.receiveChannelCount = 0;
  stats.measuredReceiveAudioLatencyMs = 0;
  stats.measuredReceiveAudioLatencyInitialized = false;
  tables_.receiveMetersByConnectionID.erase(id);
  // The meters and sample rate on display belong to the selected row, so another row's silence
  // must not blank them.
  if (selectedConnectionID() == id) {
    setReceiveMeters(LevelArray(kMeterChannels, 0.0f));
    setConnectionSampleRate(std::nullopt);
  }
  return previous > 0;
}

// The stream ID is compared just when the stream is bound to the row that accepted the message;
// for different rows the answer is true, and the caller has to deal with that case itself.
bool BridgeAppState::isStreamIDConsistent(uint32_t streamID, const Uuid& boundID, const Uuid& acceptedID,
                                          const wire::NativeControlMessage& message) {
  return boundID != acceptedID || streamID == message.streamID;
}

void BridgeAppState::installAuthenticatedSecureSession(const wire::NativeSecureSessionPair& pair,
                                                       std::vector<uint8_t> credentialTag, const ArdvexConnection& row,
                                                       const std::set<std::string>& endpointKeys) {
  auto& sessions = tables_.secureSessionByConnectionID;
  // The new receive session goes first, followed by at most one predecessor.
  std::vector<wire::NativeSecureSession> accepted{pair.receive()};
  // A password of white space alone counts as blank. The audit record carries just "blank" or
  // "set", not the password itself.
  const bool blank = platform::lowercased(platform::trimmingWhitespaceAndNewlines(row.password)).empty();
  std::vector<std::string> keyState{"connection=" + (row.name.empty() ? row.id.uuidString() : row.name),
                                    "state=v2-session-authenticated",
                                    std::string("password=") + (blank ? "blank" : "set")};
  // Every accepted handshake re-installs the session, a few times a second
  // on a live row: the record says when the state changed, not each time.
  bool keyStateChanged = true;
  // The row's first session lets its audio go out, sealed.
  if (!sessions.contains(row.id)) scheduleRealtimeAudioRouteUpdate();
  // Replacing session A with B accepts {B, A}; C then accepts {C, B} and A is gone. Installing B
  // twice accepts {B} alone, as the IDs are equal.
  if (auto old = sessions.find(row.id); old != sessions.end()) {
    // Frames sealed under the previous session still open until the next
    // installation.
    if (old->second.pair.receive().id() != pair.receive().id()) accepted.push_back(old->second.pair.receive());
    keyStateChanged = old->second.auditedKeyState != keyState;
    // The old entry has to go before the emplace below, which would leave an existing one
    // untouched. Its session and key state are read first, because the erase invalidates the
    // iterator.
    sessions.erase(old);
  }
  sessions.emplace(row.id, AuthenticatedSecureSession{std::move(credentialTag), pair, keyState});
  // Every endpoint given gets the same send session and accepted list. A key that does not parse
  // is skipped without stopping the others.
  for (const auto& key : endpointKeys) {
    auto endpoint = wire::EndpointKeyFormat::parseEndpointKey(key);
    if (!endpoint) continue;
    transport_->setEndpointSessions(endpoint->host, endpoint->port, pair.send(), accepted);
  }
  if (keyStateChanged) logRuntimeAudit("encryption-key-state", keyState);
}

}  // namespace ardvex::app
