// The once-a-second probe tick while connecting or connected, and the short
// resend loop after each connect.
//
// The tick forgets control and probe times older than 5 s, probes every
// enabled row that has an endpoint, restarts the transport handshake
// towards an endpoint that left five probes in a row unanswered (and, at
// most every 15 s, asks a UDP Match row for a fresh match), then greets
// every enabled row. Each tick reads its pruning time before its probe
// time, so at a steady 1.0 s cadence the probe of five ticks earlier is
// still inside the window: the sixth tick of silence is the first restart.

#include "ArdvexApp/state/BridgeAppState.h"

namespace ardvex::app {

void BridgeAppState::latencyProbeTick() {
  assertGuiThread();
  if (!isRunning()) return;
  pruneOutstandingTimestamps(tables_.outstandingLinkProbeTimestampsByConnectionID, monotonicSeconds());
  pruneOutstandingTimestamps(tables_.outstandingControlTimestampsByConnectionID, monotonicSeconds());
  sendLinkProbes();
  broadcastControlMessage();
}

void BridgeAppState::pruneOutstandingTimestamps(std::map<Uuid, std::set<double>>& timestamps, double now) {
  assertGuiThread();
  const double cutoff = now - kOutstandingTimestampWindowSeconds;
  for (auto entry = timestamps.begin(); entry != timestamps.end();) {
    auto& set = entry->second;
    // Every time before the cutoff, and anything that is not a time at all
    // (a NaN compares false both ways and would otherwise stay for good).
    std::erase_if(set, [cutoff](double t) { return !isTimestampAtOrAfterCutoff(t, cutoff); });
    entry = set.empty() ? timestamps.erase(entry) : std::next(entry);
  }
}

void BridgeAppState::sendLinkProbes() {
  assertGuiThread();
  const double now = monotonicSeconds();
  // A copy: startUDPMatch may change the list.
  const auto rows = connections();
  for (const auto& row : rows) {
    if (!row.enabled) continue;
    const auto key = endpointKeyForConnection(row);
    if (!key) continue;
    const uint32_t streamID = localStreamID(row.id);
    auto& probes = tables_.outstandingLinkProbeTimestampsByConnectionID[row.id];
    probes.insert(now);
    size_t stale = 0;
    for (double t : probes) stale += isOlderThanInterval(t, now, kUnansweredProbeAgeSeconds) ? 1 : 0;
    if (stale >= kUnansweredProbesBeforeRestart) {
      transport_->restartEndpointHandshake(*key);
      if (row.udpMatchEnabled && shouldStartFullRematch(row, now)) startUDPMatch(row);
    }
    transport_->sendLatencyProbe(streamID, transport::NativeDirectTransport::EndpointKeys{*key}, now);
  }
}

bool BridgeAppState::shouldStartFullRematch(const ArdvexConnection& row, double now) {
  assertGuiThread();
  if (auto last = lastFullRematchAtByConnectionID_.find(row.id); last != lastFullRematchAtByConnectionID_.end()) {
    if (now - last->second < kFullRematchIntervalSeconds) return false;
  }
  lastFullRematchAtByConnectionID_[row.id] = now;
  return true;
}

void BridgeAppState::handshakeResendLoop() {
  assertGuiThread();
  scheduleHandshakeResendPass(1);
}

void BridgeAppState::scheduleHandshakeResendPass(int pass) {
  // The timer dies with this object and with each connect and disconnect
  // (handshakeTask_), so a cancelled loop never runs another pass.
  handshakeTask_ = platform_.scheduler->singleShot(kHandshakeResendInterval, [this, pass] {
    // The next pass replaces this timer, and its closure with it: keep what
    // is needed on the stack.
    auto* self = this;
    const int current = pass;
    if (current < kHandshakeResendPasses) {
      self->scheduleHandshakeResendPass(current + 1);
    } else {
      self->handshakeTask_.reset();
    }
    self->resendHandshakeToUnansweredRows();
  });
}

void BridgeAppState::resendHandshakeToUnansweredRows() {
  assertGuiThread();
  for (const auto& row : connections()) {
    if (!row.enabled) continue;
    if (!tables_.lastReceivedControlTimestampByConnectionID.contains(row.id)) {
      broadcastControlMessage();
      return;
    }
  }
}

}  // namespace ardvex::app
