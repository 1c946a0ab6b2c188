// What a connection learnt at run time: purge, reset and clear; the
// activation of a direct endpoint; the transmit cadence ramp.

#include "ArdvexApp/state/BridgeAppState.h"
#include "ArdvexApp/state/model/PortText.h"
#include "ArdvexApp/state/model/UrlAuthority.h"
#include "ArdvexCore/policies/ArdvexTransmitCadencePolicy.h"
#include "ArdvexCore/policies/DecimalText.h"
#include "ArdvexCore/wire/EndpointKeyFormat.h"

namespace ardvex::app {
// Changes a copy of the row and stores it whole through replaceConnection(). An unknown id does
// nothing.
void BridgeAppState::clearLiveFigures(const Uuid& id) {
  auto index = indexOfConnection(id);
  if (!index) return;
  auto row = connections()[*index];
  row.clearLiveFigures();
  replaceConnection(*index, std::move(row));
}

// The receive meters, latency and sample rate set here belong to the selected connection alone, so
// for another id this must leave them as they are.
void BridgeAppState::clearSelectedReceiveMirrors(const Uuid& id) {
  if (selectedConnectionID() != id) return;
  setReceiveMeters(LevelArray(kMeterChannels, 0.0f));
  setLatencyMs(0);
  setConnectionSampleRate(std::nullopt);
}

void BridgeAppState::purgeConnectionState(const Uuid& id) {
  assertGuiThread();
  endRefusalRun(id);
  tables_.purge(id);
  // The map is copied, changed and set again as a whole; the check avoids setting an unchanged
  // one.
  if (receiveChannelCounts().contains(id)) {
    auto counts = receiveChannelCounts();
    counts.erase(id);
    setReceiveChannelCounts(std::move(counts));
  }
  if (selectedConnectionID() == id) {
    setReceiveChannelLabels({});
    setReceiveMeters(LevelArray(kMeterChannels, 0.0f));
  }
}

// Starts a connection's statistics afresh, optionally carrying the receive channel count over.
// Without the flag the count is forgotten in both places that hold it.
void BridgeAppState::resetConnectionRuntime(const Uuid& id, bool preserveReceiveChannelCount) {
  assertGuiThread();
  clearLiveFigures(id);
  auto counts = receiveChannelCounts();
  int64_t count = 0;
  if (preserveReceiveChannelCount) {
    auto stats = tables_.connectionStats.find(id);
    auto known = counts.find(id);
    // The two records may differ, so the larger wins: 2 in the statistics and 8 in the published
    // counts keep 8. This has to be read before the statistics are replaced below.
    count = std::max(stats != tables_.connectionStats.end() ? stats->second.receiveChannelCount : 0,
                     known != counts.end() ? known->second : 0);
    // A count of 0 means nothing is known yet and adds no entry.
    if (count >= 1) counts[id] = count;
  } else {
    counts.erase(id);
  }
  setReceiveChannelCounts(std::move(counts));
  ConnectionRuntimeStats fresh;
  fresh.receiveChannelCount = count;
  // Replacing the whole record drops every other figure in it; only the channel count survives.
  tables_.connectionStats[id] = fresh;
  tables_.outstandingLinkProbeTimestampsByConnectionID.erase(id);
  tables_.receiveMetersByConnectionID.erase(id);
  clearSelectedReceiveMirrors(id);
}

// Lighter than resetConnectionRuntime(): the statistics record and the channel counts stay.
void BridgeAppState::clearConnectionMeters(const Uuid& id) {
  assertGuiThread();
  clearLiveFigures(id);
  tables_.receiveMetersByConnectionID.erase(id);
  clearSelectedReceiveMirrors(id);
}

// Edits the caller's row in place and does not store it, so a caller working on a copy has to put
// it back.
void BridgeAppState::clearConnectionReceiveState(const Uuid& id, ArdvexConnection& row) {
  assertGuiThread();
  row.rxMbps = 0;
  row.lossPercent = 0;
  row.jitterMs = 0;
  tables_.receiveMetersByConnectionID.erase(id);
  // Looked up with find() so that a connection without statistics does not gain an empty record.
  // The record's other fields, such as the channel count, are kept.
  if (auto stats = tables_.connectionStats.find(id); stats != tables_.connectionStats.end()) {
    stats->second.displayedAudioLatencyMs = 0;
    stats->second.displayedAudioLatencyInitialized = false;
    stats->second.displayedAudioLatencyUpdatedAt = 0;
    stats->second.measuredReceiveAudioLatencyMs = 0;
    stats->second.measuredReceiveAudioLatencyInitialized = false;
  }
  if (selectedConnectionID() == id) {
    setReceiveMeters(LevelArray(kMeterChannels, 0.0f));
    setConnectionSampleRate(std::nullopt);
  }
}

void BridgeAppState::resetDisplayedAudioLatency(const ArdvexConnection& row) {
  assertGuiThread();
  auto breakdown = audioLatencyBreakdown(row.id);
  // Without an estimate the shown latency stays as it was.
  if (!breakdown) return;
  // The shown latency jumps to the new estimate instead of gliding to it.
  auto& stats = tables_.connectionStats[row.id];
  stats.displayedAudioLatencyMs = breakdown->totalMs();
  stats.displayedAudioLatencyInitialized = true;
  stats.displayedAudioLatencyUpdatedAt = monotonicSeconds();
}

// Offers the row's host and port to the transport as a UDP candidate. A configuration issue or a
// bad port is logged and skipped; a host that is empty after normalizing is skipped silently.
void BridgeAppState::activateDirectEndpoint(const ArdvexConnection& row) {
  assertGuiThread();
  if (auto issue = connectionConfigIssue(row)) {
    logStatus("Connection " + (row.name.empty() ? std::string("Connection") : row.name) + " skipped: " + *issue);
    return;
  }
  const std::string host = normalizedHost(row.host);
  if (host.empty()) return;
  auto port = parseUDPPort(row.port);
  if (!port) {
    logStatus("Connection " + (row.name.empty() ? host : row.name) + " skipped: invalid UDP Port");
    return;
  }
  // Set before the candidate is added, so the transport already knows the requirement when it
  // learns of the endpoint. Both calls use the same normalized host and parsed port.
  if (row.encryption) transport_->setEndpointEncryptionRequired(wire::EndpointKeyFormat::endpointKey(host, *port), true);
  transport_->addRemoteCandidate(transport::DirectCandidate{std::string(transport::DirectCandidate::kUDPType), host, *port});
}

// Records the first intermediate interval between the old cadence and the target and starts the
// shared timer, which takes the later steps.
void BridgeAppState::beginTransmitCadenceRamp(const ArdvexConnection& row, double fromMs, double targetMs) {
  assertGuiThread();
  auto& ramps = tables_.effectiveTransmitLatencyMsByConnectionID;
  auto entry = ramps.find(row.id);
  // A ramp already under way continues from its present interval: with an entry of 5, a fromMs of
  // 10 is ignored and the step is taken from 5.
  const double current = entry != ramps.end() ? entry->second : fromMs;
  auto step = ArdvexTransmitCadenceRampPolicy::nextIntermediateInterval(current, targetMs);
  if (!step) {
    // The target takes effect with the caller's route update.
    ramps.erase(row.id);
    return;
  }
  ramps[row.id] = *step;
  logRuntimeAudit("transmit-cadence-ramp-begin",
                  {"connection=" + row.id.uuidString(), "from=" + shortestDecimalText(current),
                   "target=" + shortestDecimalText(targetMs), "firstStep=" + shortestDecimalText(*step)});
  startTransmitCadenceRampTask();
}

// One timer serves all ramps; while it is set, no second one is made.
void BridgeAppState::startTransmitCadenceRampTask() {
  assertGuiThread();
  // A running ramp picks up new entries at its next step.
  if (transmitCadenceRampTimer_) return;
  transmitCadenceRampTimer_ = platform_.scheduler->repeating(kTransmitCadenceRampStep, [this] {
    const bool more = advanceTransmitCadenceRamp();
    // Runs after each advance, the last included, so that a ramp just erased also reaches the
    // routes before the timer goes.
    updateAudioRoutes();
    if (!more) transmitCadenceRampTimer_.reset();  // this callback's own timer; nothing touches it after
  });
}

// Moves every ramp one step and returns whether any is left, which decides if the timer goes on.
bool BridgeAppState::advanceTransmitCadenceRamp() {
  assertGuiThread();
  auto& ramps = tables_.effectiveTransmitLatencyMsByConnectionID;
  if (ramps.empty()) return false;
  // The ids are copied first because the loop erases from the map.
  std::vector<Uuid> ids;
  for (const auto& [id, interval] : ramps) ids.push_back(id);
  for (const auto& id : ids) {
    auto entry = ramps.find(id);
    if (entry == ramps.end()) continue;
    auto index = indexOfConnection(id);
    if (!index) {
      ramps.erase(entry);
      continue;
    }
    const auto& row = connections()[*index];
    // A row that is disabled or no longer transmits loses its ramp at once, without going through
    // the remaining steps.
    if (!row.enabled || !row.transmitEnabled) {
      ramps.erase(entry);
      continue;
    }
    // The target is read from the row at each step, so a latency changed in mid-ramp is followed
    // from the current interval.
    auto step = ArdvexTransmitCadenceRampPolicy::nextIntermediateInterval(entry->second, row.transmitLatencyMs);
    if (step) {
      entry->second = *step;
    } else {
      // No intermediate step remains, so the entry goes and the ramp is over.
      ramps.erase(entry);
    }
  }
  return !ramps.empty();
}

}  // namespace ardvex::app
