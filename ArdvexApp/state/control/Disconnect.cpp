// Stopping the connections: every task and timer of the cycle, the
// transport, the audio engine unless a restart keeps it, and the rows and
// learnt maps back to not connected.
//
// What a disconnect keeps: this machine's stream IDs, the peers' BYE stamps
// and channel labels, the session material (the next cycle replaces it),
// the peers' replay windows and this side's handshake sequences. A recorded
// BYE or handshake must not act again after the restart, and a sequence
// restarts at 0 only under a new nonce.

#include "ArdvexApp/state/BridgeAppState.h"
#include "ArdvexApp/state/RuntimeAuditFlag.h"

namespace ardvex::app {
void BridgeAppState::disconnectEngine(bool preserveAudio) {
  assertGuiThread();
  logRuntimeAudit("engine-disconnect",
                  {"state=" + std::string(rawValue(connectionState())), "route=" + std::string(rawValue(route())),
                   auditFlag("enabledWork", hasEnabledWork()), auditFlag("preserveAudio", preserveAudio)});
  setEngineEnabled(false);
  saveConfiguration();
  cancelStartupDelay(false);
  reconnectTask_.reset();
  stopAllUDPMatches();
  // Only here: a row's own stop keeps its last re-match time, so re-matches
  // of one row stay 15 s apart.
  lastFullRematchAtByConnectionID_.clear();
  handshakeTask_.reset();
  stopLatencyProbing();
  reconnectAttempt_ = 0;
  setReconnectGivenUp(false);
  watchdogTimer_.reset();
  // Idle before the stop: the route report the stop makes schedules no
  // reconnect.
  setConnectionState(ConnectionState::idle);
  transport_->stop();
  // What the transport heard before it stopped may still wait in the hop.
  // Handled now, it would answer the peer, and a send reopens the stopped
  // socket, whose receive thread then answers the peer's probes: the peer
  // would go on seeing this idle side alive.
  hop_->discardIf([](const BridgeAppStateEvent& e) { return e.answersPeer(); });
  activeMediaListenPort_.reset();
  if (!preserveAudio) stopAudioEngine();
  setLocalDeviceSampleRateConverted(false);
  resetLastAppliedRouteCaches();
  if (!preserveAudio) releaseExclusiveAccess();
  setRoute(BridgeRoute::disconnected);
  setHalStatusText("Idle");
  setPeerName("Waiting");
  setStatusText("Disconnected");
  setUnknownSourceWarning(false);
  resetConnectionRuntimeState("Disconnected", preserveAudio);
  logStatus("Disconnected");
}

void BridgeAppState::stopLatencyProbing() {
  assertGuiThread();
  latencyProbeTimer_.reset();
  tables_.outstandingControlTimestampsByConnectionID.clear();
  tables_.outstandingLinkProbeTimestampsByConnectionID.clear();
}

void BridgeAppState::resetConnectionRuntimeState(const std::string& reason, bool preserveAudio) {
  assertGuiThread();
  auto rows = connections();
  for (auto& row : rows) {
    row.status = ArdvexConnectionStatus::unknown;
    row.statusReason = "Not connected";
    row.clearLiveFigures();
  }
  setConnections(std::move(rows));
  tables_.forgetCycle(preserveAudio);
  transmitCadenceRampTimer_.reset();
  tables_.effectiveTransmitLatencyMsByConnectionID.clear();
  resetLastAppliedRouteCaches();
  setReceiveChannelCounts({});
  tables_.secureSessionByConnectionID.clear();
  tables_.receiveMetersByConnectionID.clear();
  setReceiveMeters(LevelArray(kMeterChannels, 0.0f));
  setLocalMeters(LevelArray(kMeterChannels, 0.0f));
  setAudioDiagnostics(engine::PCMAudioDiagnostics::empty());
  setLatencyMs(0);
  setConnectionSampleRate(std::nullopt);
  logStatus("Reset connection runtime state \u2014 " + reason);
}

}  // namespace ardvex::app
