// A row's status from the proofs of both directions, the reason a
// subscribed row shows, warnings, and the small per-row lookups over the
// runtime statistics; the peers' level meters.

#include <cmath>

#include "ArdvexApp/state/BridgeAppState.h"
#include "ArdvexApp/state/control/ConnectedStatusReason.h"
#include "ArdvexCore/policies/ArdvexLinkHealthWarning.h"

namespace ardvex::app {

// Moves an enabled row to subscribed once a peer stream is bound to it and control is confirmed
// both ways, and composes the reason such a row shows from its runtime figures. The level handler
// uses the same reason builder to keep that text current while audio runs. Rows are copied, edited
// and written back through replaceConnection, while the lookups only read the tables.
void BridgeAppState::markSubscribedIfValidated(const Uuid& id) {
  assertGuiThread();
  auto index = indexOfConnection(id);
  if (!index) return;
  auto row = connections()[*index];
  if (!row.enabled) return;
  bool streamKnown = false;
  for (const auto& entry : tables_.connectionStreamIDs) streamKnown = streamKnown || entry.second == id;
  if (!streamKnown || !isTwoWayControlConfirmed(id, monotonicSeconds())) return;
  // A row in warning keeps its status and reason here, and one already subscribed is not written
  // again.
  if (row.status != ArdvexConnectionStatus::unknown && row.status != ArdvexConnectionStatus::validating &&
      row.status != ArdvexConnectionStatus::disconnected) {
    return;
  }
  row.statusReason = connectedStatusReason(row);
  row.status = ArdvexConnectionStatus::subscribed;
  replaceConnection(*index, row);
  platform_.systemLog(platform::SystemLog::Level::debug,
                      "status setter: validated control/audio -> " + row.name + ".subscribed");
}

std::string BridgeAppState::connectedStatusReason(const ArdvexConnection& row) const {
  ConnectedStatusInputs inputs;
  if (auto stats = tables_.connectionStats.find(row.id); stats != tables_.connectionStats.end()) {
    inputs.peerSampleRateMismatch = stats->second.sampleRateMismatch;
  }
  inputs.localDeviceSampleRateConverted = localDeviceSampleRateConverted();
  inputs.receivePatchCount = receivePatchCount(row.id);
  inputs.receiveEnabled = row.receiveEnabled;
  inputs.rxMbps = row.rxMbps;
  // The namespace is spelled out because the bare name would find this member function, which
  // takes a row.
  return app::connectedStatusReason(inputs);
}

void BridgeAppState::markConnectionWarning(const Uuid& id, const std::string& reason) {
  markConnection(id, ArdvexConnectionStatus::warning, reason);
}

// Doubles the stored latency, so 12.5 ms reads as 25. Zero also stands for "no measurement yet",
// and a negative estimate is clamped to it.
double BridgeAppState::roundTripMs(const Uuid& id) const {
  auto stats = tables_.connectionStats.find(id);
  if (stats == tables_.connectionStats.end() || !stats->second.latencyInitialized) return 0;
  const double value = stats->second.latencyMs * 2;
  return value < 0 ? 0 : value;
}

// The peer's bound streams are asked before this side's own, so an ID present in both tables
// resolves to the row the peer's stream is bound to.
std::optional<Uuid> BridgeAppState::connectionIDForStream(uint32_t streamID) const {
  if (auto bound = connectionIDForStreamID(streamID)) return bound;
  for (const auto& [id, own] : tables_.localConnectionStreamIDs) {
    if (own == streamID) return id;
  }
  return std::nullopt;
}

// Decided from the reason's text, so rewording a reason can change the answer.
bool BridgeAppState::hasConfigurationWarning(const ArdvexConnection& row) const {
  return row.status == ArdvexConnectionStatus::warning && ArdvexLinkHealthWarning::isConfigurationError(row.statusReason);
}

void BridgeAppState::applyPeerLevels(const wire::NativeLevelMessage& message) {
  assertGuiThread();
  auto id = connectionIDForStreamID(message.streamID);
  if (!id) return;
  auto index = indexOfConnection(*id);
  if (!index) return;
  const auto& row = connections()[*index];
  const bool selected = selectedConnectionID() == *id;
  if (!row.enabled || !row.receiveEnabled) {
    // Without this the last levels would stay on display after receiving was switched off.
    tables_.receiveMetersByConnectionID.erase(*id);
    if (selected) setReceiveMeters(LevelArray(kMeterChannels, 0.0f));
    return;
  }
  // A peer's levels are taken as they come, but a meter shows no value it
  // cannot draw: non-finite and negative levels read as silence.
  LevelArray levels(message.levels.begin(), message.levels.end());
  for (auto& level : levels) {
    if (!std::isfinite(level) || level < 0) level = 0;
  }
  // Must come before the move into the table below, which empties the local array.
  if (selected) {
    setReceiveMeters(levels);
    setConnectionSampleRate(message.sampleRate);
  }
  tables_.receiveMetersByConnectionID[*id] = std::move(levels);
  if (row.status == ArdvexConnectionStatus::subscribed) {
    auto changed = row;
    changed.statusReason = connectedStatusReason(changed);
    // Level messages keep coming, so the row is replaced only when its text really differs.
    if (changed.statusReason != row.statusReason) replaceConnection(*index, std::move(changed));
  }
}

}  // namespace ardvex::app
