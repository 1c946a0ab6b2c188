// Operations of the control plane, audio and routing control, name matching
// and the lifecycle services that the state object already calls. Each is
// in place so the callers read as they will; until its own work lands it
// only tells a test probe that it was asked.

#include "ArdvexApp/state/BridgeAppState.h"

namespace ardvex::app {

// ---- Transport and engine events.
void BridgeAppState::handleAudioEndpointMove(uint32_t streamID, const std::string& endpointKey) {
  pending("handleAudioEndpointMove " + std::to_string(streamID) + " " + endpointKey);
}
void BridgeAppState::handleLatencyProbeResponse(uint32_t streamID, double, double) {
  pending("handleLatencyProbeResponse " + std::to_string(streamID));
}
void BridgeAppState::handleSTUNResponse(const std::vector<uint8_t>& datagram) {
  pending("handleSTUNResponse " + std::to_string(datagram.size()));
}
void BridgeAppState::handleHandshakeRetryNeeded(const std::string& endpointKey) {
  pending("handleHandshakeRetryNeeded " + endpointKey);
}
void BridgeAppState::validateRemoteEndpoint(const std::string& host, uint16_t port) {
  pending("validateRemoteEndpoint " + host + " " + std::to_string(port));
}
void BridgeAppState::handleDecryptFailure(const std::string& endpointKey) { pending("handleDecryptFailure " + endpointKey); }
void BridgeAppState::applyAudioDiagnostics(const engine::PCMAudioDiagnostics&) { pending("applyAudioDiagnostics"); }
void BridgeAppState::applyPacketMetric(const PacketMetric& metric) {
  pending("applyPacketMetric " + std::to_string(metric.streamID));
}

// ---- Devices and lifecycle services.
void BridgeAppState::installAudioDeviceListListener() { pending("installAudioDeviceListListener"); }
void BridgeAppState::refreshAudioDevices() { pending("refreshAudioDevices"); }
void BridgeAppState::applyDockVisibility() { pending("applyDockVisibility"); }
void BridgeAppState::refreshStartAtLoginState() { pending("refreshStartAtLoginState"); }
void BridgeAppState::scheduleAutoSaveTimer() { pending("scheduleAutoSaveTimer"); }

// ---- Connections.
void BridgeAppState::startUDPMatch(const ArdvexConnection& row) { pending("startUDPMatch " + row.id.uuidString()); }
void BridgeAppState::stopUDPMatch(const ArdvexConnection& row, bool notify) {
  pending(std::string(notify ? "stopUDPMatch notify " : "stopUDPMatch ") + row.id.uuidString());
}
void BridgeAppState::pruneUDPMatchCandidates(const Uuid& id, const std::string& confirmedKey) {
  pending("pruneUDPMatchCandidates " + id.uuidString() + " " + confirmedKey);
}
void BridgeAppState::startAudioRuntime() { pending("startAudioRuntime"); }
std::optional<AudioLatencyBreakdown> BridgeAppState::audioLatencyBreakdown(const Uuid&) const { return std::nullopt; }

}  // namespace ardvex::app
