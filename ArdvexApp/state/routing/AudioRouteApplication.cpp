// The full route update: what the engine plays and sends, built from the
// routing state and handed over only when it differs from what the engine
// last received.

#include "ArdvexApp/state/BridgeAppState.h"
#include "ArdvexCore/devices/ArdvexDriver.h"

namespace ardvex::app {

ReceiveBufferSettings BridgeAppState::receiveBufferSettings() const {
  // The app:: is needed: inside the class the member hides the free function of the same name.
  return app::receiveBufferSettings(connections(), tables_.connectionStreamIDs);
}

ReceiveRouteTable BridgeAppState::buildReceiveRoutes() const {
  return app::buildReceiveRoutes(receiveCrosspoints(), connections(), tables_.connectionStreamIDs);
}

// Builds both sides as plain values, compares them with lastAppliedRoutes_ and returns early when
// nothing differs, so calling it again without a change never reaches the engine. Without a
// selected input the session list stays empty and is still compared and handed over, which takes
// earlier sessions away while the receive side is built as usual.
void BridgeAppState::updateAudioRoutes() {
  assertGuiThread();
  // A full update makes both debounces moot.
  cancelRealtimeRouteUpdates();
  const auto capture = selectedInputDevice();

  std::vector<PCMTransmitSessionConfig> sessions;
  std::vector<std::string> details;
  if (capture) {
    // Built once for all rows from the routes of this capture device, then looked up by each row's
    // route ID.
    const auto sendMaps = buildTransmitSendMaps(bridgeRouting_.routes(), capture->uid, transmitGains());
    // Used for a row that no route feeds: it still gets a session.
    const TransmitSendMap unpatched;
    const std::vector<ArdvexConnection> rows = connections();
    for (const auto& row : rows) {
      if (!row.enabled || !row.transmitEnabled) continue;
      const auto endpointKey = endpointKeyForConnection(row);
      if (!endpointKey) continue;
      if (row.encryption) {
        // Sealed or not at all: the transport told first that the endpoint
        // takes nothing in the clear (it may still hold a plain session the
        // engine sends through until this update lands), and no transmit
        // session until the handshake made the row's secure one.
        transport_->setEndpointEncryptionRequired(*endpointKey, true);
        // The row is left out for now, so another update has to run once its secure session is in
        // the table.
        if (!tables_.secureSessionByConnectionID.contains(row.id)) continue;
      }
      TransmitSessionInputs inputs;
      inputs.endpointKey = *endpointKey;
      inputs.destinationStreamID = peerStreamID(tables_.connectionStreamIDs, row.id);
      // A ramp's current latency overrides the configured one. Without an entry the field stays
      // empty and the builder takes the row's transmitLatencyMs.
      if (auto ramp = tables_.effectiveTransmitLatencyMsByConnectionID.find(row.id);
          ramp != tables_.effectiveTransmitLatencyMsByConnectionID.end()) {
        inputs.effectiveLatencyMs = ramp->second;
      }
      inputs.outgoingSampleRate = outgoingSampleRate();
      const auto sendMap = sendMaps.find(connectionRouteID(row.id));
      auto built = buildTransmitSession(row, sendMap != sendMaps.end() ? sendMap->second : unpatched, inputs);
      // A text in place of a plan drops this row alone; the rows after it are still built.
      if (auto* message = std::get_if<std::string>(&built)) {
        setStatusText(*message);
        logStatus("Route skipped for " + (row.name.empty() ? std::string("Connection") : row.name) + ": " + *message);
        continue;
      }
      auto& plan = std::get<TransmitSessionPlan>(built);
      // The inputs above carry no local stream ID, so it is filled in here, and only for a row
      // that did build.
      plan.session.streamID = localStreamID(row.id);
      sessions.push_back(std::move(plan.session));
      details.push_back(std::move(plan.detail));
    }
  }

  ReceiveBufferSettings buffers = receiveBufferSettings();
  ReceiveRouteTable routes = buildReceiveRoutes();
  const bool global = automaticLatencyAdjustmentEnabled();
  // A part that is unknown after a reset equals no value, not even an empty list, so the first
  // update goes out even with nothing to send. One difference anywhere hands over both sides.
  if (lastAppliedRoutes_.transmitSessions == sessions && lastAppliedRoutes_.receiveSideEquals(routes, buffers, global)) {
    return;
  }
  // Stored as copies, since sessions is moved into the engine further down.
  lastAppliedRoutes_.transmitSessions = sessions;
  lastAppliedRoutes_.receiveRoutes = routes;
  lastAppliedRoutes_.receiveBuffers = buffers;
  lastAppliedRoutes_.automaticLatencyAdjustmentEnabled = global;

  const size_t crosspoints = receiveRouteCount(routes);
  std::string joinedDetails;
  for (const auto& detail : details) joinedDetails += (joinedDetails.empty() ? "" : ",") + detail;
  std::vector<std::string> audit{"sendSessions=" + std::to_string(sessions.size()), "sendDetails=" + joinedDetails,
                                 "receiveCrosspoints=" + std::to_string(crosspoints)};
  for (auto& detail : receiveBufferAuditDetails(buffers)) audit.push_back(std::move(detail));
  audit.push_back(std::string("globalLatency=") + (global ? "true" : "false"));
  // The audit holds less than the routes: crosspoints appear only as a count, so a changed mix
  // gain reaches the engine without a new audit entry.
  if (lastEmittedAudioRoutesAuditDetails_ != audit) {
    logRuntimeAudit("audio-routes-update", audit);
    lastEmittedAudioRoutesAuditDetails_ = std::move(audit);
  }

  // Taken before the move below, after which the size of sessions can't be relied on.
  const size_t sessionCount = sessions.size();
  engine_->setAutomaticLatencyAdjustmentEnabled(global);
  engine_->updateReceiveBuffers(buffers.buffers, buffers.automaticLatency, buffers.conservativeRelease);
  engine_->applyAudioRouteUpdate(std::move(sessions), routes);
  logStatus("Audio routes updated: " + std::to_string(sessionCount) + " connection send sessions, " +
            std::to_string(crosspoints) + " receive crosspoints");
}

// Sends nothing by itself; it only makes the next update pass the comparison. The last audit
// details are kept, so an unchanged audit is not logged again.
void BridgeAppState::resetLastAppliedRouteCaches() {
  assertGuiThread();
  lastAppliedRoutes_.reset();
}

// The transmit sessions stay known, but the next full update hands them over too, because an
// unequal receive side is enough.
void BridgeAppState::resetLastAppliedReceiveRouteCaches() {
  assertGuiThread();
  lastAppliedRoutes_.resetReceiveSide();
}

// The driver is recognised by its UID, so the numeric ID is first looked up in the current device
// list. No ID, or one that is not listed, counts as not the driver.
bool BridgeAppState::isDriverDeviceID(std::optional<uint32_t> deviceID) const {
  if (!deviceID) return false;
  for (const auto& device : audioDevices()) {
    if (device.id == *deviceID) return device.uid == devices::ArdvexDriver::deviceUID;
  }
  return false;
}

}  // namespace ardvex::app
