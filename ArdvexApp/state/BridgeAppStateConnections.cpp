// The connection list as the user edits it: add, select, remove, stage and
// commit edits with their runtime consequences; row issues; the alerts.

#include <algorithm>

#include "ArdvexApp/state/BridgeAppState.h"
#include "ArdvexCore/wire/NativeHandshakeV2.h"
#include "ArdvexApp/state/RuntimeAuditFlag.h"
#include "ArdvexApp/state/control/EndpointHostRules.h"
#include "ArdvexApp/state/model/ConnectionEditChanges.h"
#include "ArdvexApp/state/model/EntryRefusal.h"
#include "ArdvexApp/state/model/UrlAuthority.h"
#include "ArdvexCore/policies/ArdvexCodecPolicy.h"
#include "platform/text/TextNormalization.h"

namespace ardvex::app {
namespace {

// Changes only the row it is given. applyConnectionChange calls it on its working copy after
// purgeConnectionState and before the row is stored, so one replaceConnection publishes status,
// reason and figures together.
void markNotConnected(ArdvexConnection& row) {
  row.status = ArdvexConnectionStatus::unknown;
  row.statusReason = "Not connected";
  row.clearLiveFigures();
}

// What name matching lacks, as the row's reason and the alert's text.
struct MissingNames {
  std::string issue;
  std::string alert;
};

// Returns nullopt when both names are present, otherwise the texts for the exact gap. Names are
// judged after trimming, so a name of blanks counts as missing: local "  " with row "Studio"
// yields the Local Name text alone.
std::optional<MissingNames> missingMatchNames(std::string_view localName, std::string_view rowName) {
  bool local = !platform::trimmingWhitespaceAndNewlines(localName).empty();
  bool row = !platform::trimmingWhitespaceAndNewlines(rowName).empty();
  if (local && row) return std::nullopt;
  if (!local && row) {
    return MissingNames{"Local Name is required for UDP Match",
                        "UDP Match needs your Local Ardvex Name. Open General \u2192 Local Ardvex Name and set it, "
                        "then try again."};
  }
  // The case with a usable row name has returned above, so here both names are missing. What falls
  // past this block lacks the row's name only.
  if (!local) {
    return MissingNames{"Local Name and Ardvex Name are required for UDP Match",
                        "UDP Match needs both your Local Ardvex Name (General) and this row's Ardvex Name. Set both, "
                        "then try again."};
  }
  return MissingNames{"Ardvex Name is required for UDP Match",
                      "UDP Match needs this row's Ardvex Name (the Name column). Fill it in, then try again."};
}

}  // namespace

// ---- Rows.

std::optional<size_t> BridgeAppState::indexOfConnection(const Uuid& id) const {
  // A linear scan by id. The index holds only until the list is next replaced, so code that calls
  // other operations in between has to look it up again.
  const auto& rows = connections();
  for (size_t i = 0; i < rows.size(); ++i) {
    if (rows[i].id == id) return i;
  }
  return std::nullopt;
}

// The index must come from indexOfConnection on the current list, as it is used without a bounds
// check. The accessor hands out a const list, so the change is made in a full copy and stored
// through setConnections; a row equal to the stored one notifies nobody.
void BridgeAppState::replaceConnection(size_t index, ArdvexConnection row) {
  auto rows = connections();
  rows[index] = std::move(row);
  setConnections(std::move(rows));
}

void BridgeAppState::beep() { platform_.ui->beep(); }

// The new row starts disabled with empty name, host, port and password, so adding it needs no
// routing or control traffic, just a list update and a save.
void BridgeAppState::addConnection() {
  assertGuiThread();
  if (isUILocked()) return beep();
  ArdvexConnection row;
  row.name.clear();
  row.enabled = false;
  row.encryption = false;
  row.host.clear();
  row.port.clear();
  row.password.clear();
  row.udpMatchEnabled = false;
  row.receiveEnabled = true;
  row.transmitEnabled = true;
  row.receiveBufferAutoEnabled = false;
  // With automatic adjustment on, the new row starts from the largest buffer among enabled
  // receiving rows: with rows at 20 and 60 ms it gets nearestReceiveBufferMs(60). Otherwise it
  // starts at 80 ms.
  row.receiveAudioBufferMs = automaticLatencyAdjustmentEnabled()
                                 ? ArdvexCodecPolicy::nearestReceiveBufferMs(largestReceiveAudioBufferMs())
                                 : 80.0;
  row.encoderBitRate = EncoderBitRate::defaultRate;
  row.lastKnownReceiveChannelCount = 0;
  row.transmitMode = TransmitStreamMode::audio;
  row.transmitLatencyMs = 10.0;
  // Copied now because the row is moved into the list two lines further on.
  const Uuid id = row.id;
  auto rows = connections();
  rows.push_back(std::move(row));
  setConnections(std::move(rows));
  // Selected after the list is stored, so an observer of the selection finds the row there.
  setSelectedConnectionID(id);
  saveConfiguration();
}

// Returns a copy, which stays usable after the list is replaced. No selection and a selected id
// without a row both give nullopt.
std::optional<ArdvexConnection> BridgeAppState::selectedConnection() const {
  if (!selectedConnectionID()) return std::nullopt;
  auto index = indexOfConnection(*selectedConnectionID());
  if (!index) return std::nullopt;
  return connections()[*index];
}

// Copies one row's entries from the per-connection tables into the fields that describe the
// selected connection. A missing entry publishes empty labels, silent meters, no sample rate or
// zero latency, so figures of the row selected before do not linger.
void BridgeAppState::publishSelectedConnectionState(const ArdvexConnection& row) {
  assertGuiThread();
  setPeerName(row.name);
  auto labels = tables_.receiveChannelLabelsByConnectionID.find(row.id);
  setReceiveChannelLabels(labels != tables_.receiveChannelLabelsByConnectionID.end() ? labels->second
                                                                                     : PeerChannelLabels{});
  auto meters = tables_.receiveMetersByConnectionID.find(row.id);
  setReceiveMeters(meters != tables_.receiveMetersByConnectionID.end() ? meters->second
                                                                       : LevelArray(kMeterChannels, 0.0f));
  auto stats = tables_.connectionStats.find(row.id);
  if (stats == tables_.connectionStats.end()) {
    setConnectionSampleRate(std::nullopt);
    setLatencyMs(0);
  } else {
    setConnectionSampleRate(stats->second.sampleRate);
    // Until latencyInitialized is set the stored figure is not a measurement, so 0 is published
    // instead.
    setLatencyMs(stats->second.latencyInitialized ? stats->second.latencyMs : 0);
  }
}

// Asks first and leaves the removal itself to deleteSelectedConnection. The prompt names the row
// by its trimmed name, then its host, then a general phrase: a blank name with host "mixer" asks
// about 'mixer'.
void BridgeAppState::removeSelectedConnection() {
  assertGuiThread();
  if (isUILocked()) return beep();
  auto row = selectedConnection();
  if (!row) return;
  std::string label = platform::trimmingWhitespaceAndNewlines(row->name);
  if (label.empty()) label = row->host;
  const std::string message =
      "This will remove " + (label.empty() ? std::string("the selected Connection") : "'" + label + "'") + " from Ardvex.";
  if (confirmAction("Remove Connection?", message, "Remove")) deleteSelectedConnection();
}

// Does the removal without a prompt or a lock check; removeSelectedConnection has done both.
// Matching is stopped while the row can still be read, then the row leaves the list, its remaining
// state is dropped and the selection moves on.
void BridgeAppState::deleteSelectedConnection() {
  assertGuiThread();
  if (!selectedConnectionID()) return;
  const Uuid id = *selectedConnectionID();
  // A row that is gone must not keep a registration with the matching
  // service; no disconnect is sent to its peer.
  if (auto row = selectedConnection()) stopUDPMatch(*row, true);
  auto rows = connections();
  std::erase_if(rows, [&](const ArdvexConnection& row) { return row.id == id; });
  setConnections(std::move(rows));
  forgetRemovedConnection(id);
  // The first remaining row becomes selected: removing B from A, B, C selects A. An empty list
  // clears the selection.
  setSelectedConnectionID(connections().empty() ? std::nullopt : std::optional<Uuid>(connections().front().id));
  if (!connections().empty()) publishSelectedConnectionState(connections().front());
  refreshAudioFilter();
  if (isRunning()) {
    updateAudioRoutes();
    broadcastControlMessage();
  }
  saveConfiguration();
}

// purgeConnectionState also runs for rows that stay in the list, for instance when one is
// disabled. The stream ID, receive patches, output routes and password entry are therefore dropped
// here, where the row is gone for good.
void BridgeAppState::forgetRemovedConnection(const Uuid& id) {
  assertGuiThread();
  purgeConnectionState(id);
  tables_.localConnectionStreamIDs.erase(id);
  auto crosspoints = receiveCrosspoints();
  // Crosspoints are keyed by their own id and hold the connection as text, so they are matched on
  // the value, against the text form of the UUID.
  const std::string text = id.uuidString();
  std::erase_if(crosspoints, [&](const auto& entry) { return entry.second.connectionID == text; });
  setReceiveCrosspoints(std::move(crosspoints));
  bridgeRouting_.removeRoutes(connectionRouteID(id), devices::InternalAudioEndpoint::Kind::connectionOutput);
  passwords_.rowRemoved(id);
}

// Stores an edit in progress without normalizing it, saving it or touching the runtime;
// applyConnectionChange does those. An id that is no longer in the list is ignored.
void BridgeAppState::stageConnectionEdit(const ArdvexConnection& row) {
  assertGuiThread();
  if (isUILocked()) return beep();
  auto index = indexOfConnection(row.id);
  if (!index) return;
  ArdvexConnection staged = row;
  refuseUnusableEntries(connections()[*index], staged);
  replaceConnection(*index, staged);
  // Issues are computed from the stored list, so this has to follow the store.
  refreshConnectionConfigIssues();
}

void BridgeAppState::refuseUnusableEntries(const ArdvexConnection& current, ArdvexConnection& staged) {
  // Judged as the row will be stored. A field typed anew that could never
  // work keeps the row's value: refused here, where it was typed, rather
  // than kept with an orange dot and a log line at each connect.
  const ArdvexConnection cleaned = staged.normalized();
  // Each line ties a column title to the member it checks and the rule for it. Another checked
  // field needs just another line.
  const struct {
    const char* column;
    std::string ArdvexConnection::*field;
    std::optional<EntryRefusal> (*refused)(std::string_view);
  } checks[] = {{"Ardvex Name", &ArdvexConnection::name, refusedConnectionName},
                {"Ardvex IP", &ArdvexConnection::host, refusedConnectionHost},
                {"Port", &ArdvexConnection::port, refusedConnectionPort}};
  for (const auto& check : checks) {
    // Compared as typed, so a field this edit left alone is skipped even if its stored value would
    // fail the rule.
    if (staged.*check.field == current.*check.field) continue;
    const auto refusal = check.refused(cleaned.*check.field);
    if (!refusal) continue;
    // Taken before the next line overwrites the typed text, which the log entry still needs.
    const std::string typed = displayablePeerName(staged.*check.field, 64);
    // Only the refused field goes back; the others keep the edit, and the loop goes on, so two bad
    // fields raise two alerts.
    staged.*check.field = current.*check.field;
    const std::string label = current.name.empty() ? std::string("Connection") : current.name;
    logStatus("Connection " + label + ": refused " + check.column + " \"" + typed + "\" \u2014 " + refusal->message);
    setStatusText(refusal->message);
    showAlert(refusal->title, refusal->message);
  }
}

// Commits an edit: compares old and new row, winds down what the change ends, stores the row, then
// updates keys, filters and routes, and saves. Pass previous when the edit was staged first,
// because the stored row then already holds the new values and a comparison with it would find no
// change.
void BridgeAppState::applyConnectionChange(const ArdvexConnection& edited, std::optional<ArdvexConnection> previous) {
  assertGuiThread();
  if (isUILocked()) return beep();
  auto index = indexOfConnection(edited.id);
  if (!index) return;
  // A copy in either case, as the list is replaced further down while oldRow is still needed.
  const ArdvexConnection oldRow = previous ? std::move(*previous) : connections()[*index];
  const bool wasEnabled = oldRow.enabled;
  ArdvexConnection newRow = edited.normalized();
  const Uuid id = newRow.id;

  // Name matching without the names it needs is switched off again; the
  // rest of the edit is kept, with no runtime effect.
  if (newRow.udpMatchEnabled) {
    if (auto missing = missingMatchNames(localName(), newRow.name)) {
      newRow.udpMatchEnabled = false;
      // Stored before the marking below, which looks the row up in the list and changes only its
      // status and reason.
      replaceConnection(*index, newRow);
      markConnectionDisconnected(id, missing->issue);
      // The alert is for an edit that switches matching on. If it was on already and a name was
      // cleared, the reason in the row is the only notice.
      if (!oldRow.udpMatchEnabled) showAlert("UDP Match Requires a Name", missing->alert);
      saveConfiguration();
      return;
    }
  }

  // Worked out before the steps below rewrite status and live figures in newRow, so the comparison
  // sees just the user's edit.
  const auto changes = connectionEditChanges(oldRow, newRow);
  const auto flags = connectionRuntimeChangeFlags(oldRow, newRow, changes);
  const auto outcome = ArdvexConnectionRuntimeChangePolicy::outcome(flags);
  const bool running = isRunning();
  if (outcome.shouldAudit) {
    std::string names;
    for (auto name : connectionChangeNames(oldRow, newRow, flags)) {
      if (!names.empty()) names += ",";
      names += name;
    }
    logRuntimeAudit("connection-runtime-change",
                    {"connection=" + (newRow.name.empty() ? id.uuidString() : newRow.name), "changes=" + names,
                     auditFlag("running", running),
                     "routeUpdate=" + std::string(rawValue(outcome.routeUpdate)),
                     auditFlag("control", outcome.sendControlMessages),
                     auditFlag("filters", outcome.syncRuntimeFilters),
                     auditFlag("endpointActivation", outcome.activateEndpoint)});
  }

  // Name matching switched off on a row with no host to fall back to.
  if (oldRow.udpMatchEnabled && !newRow.udpMatchEnabled && newRow.enabled && normalizedHost(newRow.host).empty()) {
    // Sent with oldRow, which still has matching on, and before the purge drops this connection's
    // state.
    if (tables_.dynamicConnectionEndpointKeys.contains(id)) {
      for (int i = 0; i < 3; ++i) sendControlMessage(oldRow, monotonicSeconds(), true);
    }
    stopUDPMatch(newRow, true);
    purgeConnectionState(id);
    markNotConnected(newRow);
  }

  // The order of the branches matters: disabling outranks an endpoint change, and that outranks a
  // password change. The messages use oldRow because newRow is already disabled and may hold a
  // different endpoint.
  if (wasEnabled && !newRow.enabled) {
    for (int i = 0; i < 3; ++i) sendControlMessage(oldRow, monotonicSeconds(), true);
    stopUDPMatch(newRow, true);
    purgeConnectionState(id);
    markNotConnected(newRow);
  } else if (newRow.enabled && changes.endpointOrIdentityChanged) {
    purgeConnectionState(id);
    if (running) {
      newRow.status = ArdvexConnectionStatus::validating;
      newRow.statusReason = "Waiting for updated handshake";
    } else {
      newRow.status = ArdvexConnectionStatus::unknown;
      newRow.statusReason = "Connection settings changed";
    }
    newRow.clearLiveFigures();
  } else if (running && wasEnabled && newRow.enabled &&
             wire::NativeHandshakeV2::normalizedPassword(oldRow.password) !=
                 wire::NativeHandshakeV2::normalizedPassword(newRow.password)) {
    // What the peer proved under the old password is void; the row's
    // status waits for the handshake under the new one to decide. (An
    // encryption switch alone needs no such step: both sides refuse the
    // other's differing switch after the proof, and purge.)
    withdrawCredentialProof(oldRow);
  }

  if (oldRow.receiveEnabled && !newRow.receiveEnabled) clearConnectionReceiveState(id, newRow);
  if (flags.transmitEnabledChanged && !newRow.transmitEnabled) newRow.txMbps = 0;

  // Looked up again because the steps above may have replaced the list. If the row is gone,
  // nothing is stored.
  if (auto at = indexOfConnection(id)) replaceConnection(*at, newRow);
  // This call is given no row, so it can see the edit only once the list holds it.
  if (changes.endpointOrIdentityChanged || changes.credentialsChanged) syncTransportEncryptionKeys();
  if (selectedConnectionID() == id) publishSelectedConnectionState(newRow);
  if (outcome.syncRuntimeFilters) refreshAudioFilter();
  if (flags.receiveBufferChanged || flags.transmitLatencyChanged) resetDisplayedAudioLatency(newRow);
  if (flags.transmitLatencyChanged) beginTransmitCadenceRamp(newRow, oldRow.transmitLatencyMs, newRow.transmitLatencyMs);

  // A row that was just disabled still gets its route update when the bridge is not running.
  const bool justDisabled = wasEnabled && !newRow.enabled;
  if (outcome.routeUpdate != ArdvexConnectionRouteUpdateKind::none && (running || justDisabled)) {
    // A row uses matching or a direct endpoint, so matching is stopped before the direct endpoint
    // is activated.
    if (outcome.activateEndpoint) {
      if (newRow.udpMatchEnabled) {
        startUDPMatch(newRow);
      } else {
        stopUDPMatch(newRow, true);
        activateDirectEndpoint(newRow);
      }
    }
    switch (outcome.routeUpdate) {
      case ArdvexConnectionRouteUpdateKind::receiveBuffersOnly: scheduleRealtimeReceiveRuntimeUpdate(false); break;
      case ArdvexConnectionRouteUpdateKind::receiveRoutesOnly: scheduleRealtimeReceiveRuntimeUpdate(true); break;
      case ArdvexConnectionRouteUpdateKind::full: updateAudioRoutes(); break;
      case ArdvexConnectionRouteUpdateKind::none: break;
    }
    // Follows the route update. A disabled row is left out here, having had its messages above.
    if (outcome.sendControlMessages && newRow.enabled) sendControlMessage(newRow, monotonicSeconds(), false);
  }
  saveConfiguration();
}

// Gives the first issue found: a connection to oneself, then the direct endpoint, or with matching
// on the missing names. The direct endpoint check is skipped for a matching row.
std::optional<std::string> BridgeAppState::connectionConfigIssue(const ArdvexConnection& row) const {
  if (auto issue = selfConnectionIssue(row)) return issue;
  if (!row.udpMatchEnabled) return directEndpointConfigIssue(row);
  if (auto missing = missingMatchNames(localName(), row.name)) return missing->issue;
  return std::nullopt;
}

void BridgeAppState::refreshConnectionConfigIssues() {
  assertGuiThread();
  // Every save comes through here: the rows are copied only when an issue
  // changed, not on each patch edit of a large session.
  std::optional<ConnectionList> rows;
  for (size_t i = 0; i < connections().size(); ++i) {
    auto issue = connectionConfigIssue(connections()[i]);
    if (issue == connections()[i].configIssue) continue;
    // Copied at the first difference. Reads stay on the stored list and writes go to the copy, so
    // several changed issues are published in one store.
    if (!rows) rows = connections();
    (*rows)[i].configIssue = std::move(issue);
  }
  if (rows) setConnections(std::move(*rows));
}

// Disabled rows and rows that do not receive are left out: enabled receivers at 20, 80 and 40 ms
// plus a disabled one at 200 give 80. With no candidate the result is nearestReceiveBufferMs(80).
double BridgeAppState::largestReceiveAudioBufferMs() const {
  std::optional<double> largest;
  for (const auto& row : connections()) {
    if (row.enabled && row.receiveEnabled) largest = std::max(largest.value_or(row.receiveAudioBufferMs), row.receiveAudioBufferMs);
  }
  return largest ? *largest : ArdvexCodecPolicy::nearestReceiveBufferMs(80.0);
}

void BridgeAppState::markConnectionDisconnected(const Uuid& id, const std::string& reason) {
  markConnection(id, ArdvexConnectionStatus::disconnected, reason);
}

void BridgeAppState::markConnection(const Uuid& id, ArdvexConnectionStatus enabledStatus, const std::string& reason) {
  assertGuiThread();
  auto index = indexOfConnection(id);
  if (!index) return;
  auto row = connections()[*index];
  // A disabled row shows unknown whatever status was asked for, but it still takes the reason.
  row.status = row.enabled ? enabledStatus : ArdvexConnectionStatus::unknown;
  row.statusReason = reason;
  replaceConnection(*index, std::move(row));
}

void BridgeAppState::showAlert(const std::string& message, const std::string& informativeText) {
  assertGuiThread();
  presentModalAlert({message, informativeText, {"OK"}, true, std::nullopt});
}

// Responses count up from kFirstButtonResponse in button order, so Cancel is +0 and the confirming
// button +1. Any other response counts as a refusal.
bool BridgeAppState::confirmAction(const std::string& title, const std::string& message,
                                   const std::string& confirmTitle) {
  assertGuiThread();
  // Cancel comes first and is the default, so Return never confirms.
  return presentModalAlert({title, message, {"Cancel", confirmTitle}, true, std::nullopt}) ==
         platform::UiServices::kFirstButtonResponse + 1;
}

// Both kinds of dialog above pass through here. The call returns once the user has answered.
int BridgeAppState::presentModalAlert(const platform::UiServices::Alert& alert) {
  assertGuiThread();
  return platform_.ui->runModalAlert(alert).response;
}

}  // namespace ardvex::app
