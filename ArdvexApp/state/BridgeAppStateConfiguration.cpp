// Moving the settings between the live fields and the stored record: load
// and first run at construction, snapshot, save, the debounced save, apply.

#include <algorithm>
#include <utility>

#include "ArdvexApp/state/BridgeAppState.h"
#include "ArdvexApp/state/model/ConnectConfigurationJSON.h"
#include "ArdvexApp/state/model/TextFilters.h"
#include "platform/text/TextNormalization.h"

namespace ardvex::app {
namespace {

std::string trimmed(std::string_view text) { return platform::trimmingWhitespaceAndNewlines(text); }

}  // namespace

// Any outcome other than loaded returns before a live field is touched, so the caller gets the
// reason and the fields keep the values they had.
ConfigurationLoadOutcome BridgeAppState::loadConfiguration() {
  auto loaded = storage_.load();
  if (loaded.outcome != ConfigurationLoadOutcome::loaded || !loaded.configuration) return loaded.outcome;
  // This refers into the loaded result, and the call to applyConfiguration moves from it. Code
  // after that call has to read the live fields instead.
  ConnectConfiguration& c = *loaded.configuration;
  // Passwords live in the secret store; the stored rows carry "" (or, from
  // an older version, the password in clear, which the next save moves).
  if (!passwords_.load(c.connections, platform_.passwordLoadTimeout)) {
    // Unreadable passwords do not stop the load: the user is told, and the other settings are
    // still applied below.
    setStatusText(std::string(ConnectionPasswords::kUnreadableStatus));
    logStatus(std::string(ConnectionPasswords::kUnreadableStatus));
  }
  applyConfiguration(std::move(c));
  // Has to follow applyConfiguration, which fills the list and selects its first row, the same row
  // published here.
  if (!connections().empty()) publishSelectedConnectionState(connections().front());
  return ConfigurationLoadOutcome::loaded;
}

void BridgeAppState::completeFirstRun(ConfigurationLoadOutcome outcome) {
  // Read before markFirstRunComplete changes it, because the message depends on how the flag stood
  // at launch.
  const bool flag = storage_.didCompleteFirstRun();
  if (connections().empty()) addConnection();
  if (auto message = ConfigurationStorage::firstRunMessage(outcome, flag)) logStatus(*message);
  if (!flag) storage_.markFirstRunComplete();
}

// Lends the live settings to the callback without first building a full record. The view holds
// pointers to locals of this method and to live tables, so it is valid only during the call: the
// callback must not keep it or return anything that points into it.
template <class Use>
auto BridgeAppState::withConfigurationView(Use&& use) const {
  assertGuiThread();
  const auto input = selectedInputDevice();
  const auto output = selectedOutputDevice();
  // With no device selected, the preferred UID from the last load is written back. A save made
  // while the device is absent therefore does not lose the choice.
  const std::optional<std::string> inputUID = input ? std::optional<std::string>(input->uid) : preferredInputDeviceUID_;
  const std::optional<std::string> outputUID = output ? std::optional<std::string>(output->uid) : preferredOutputDeviceUID_;
  // The table's own order is a hash order: sorted, the same settings always
  // store the same text. The sort keys sit side by side, so the comparisons
  // do not go through each route in the table.
  struct Sorted {
    devices::InternalAudioEndpoint::Kind kind;
    // Borrowed from the route in the table, like the pointer below, so the routes must not change
    // until the callback has returned.
    std::string_view deviceUID;
    int64_t channel;
    const devices::InternalRoute* route;
  };
  std::vector<Sorted> sorted;
  sorted.reserve(bridgeRouting_.routes().size());
  for (const auto& [destination, route] : bridgeRouting_.routes()) {
    sorted.push_back({route.destination.kind, route.destination.deviceUID, route.destination.channel, &route});
  }
  std::sort(sorted.begin(), sorted.end(), [](const Sorted& a, const Sorted& b) {
    // Kind decides first, then device, then channel as a number: within one kind, device "A"
    // channel 2 comes before "A" channel 10, and both before "B" channel 1.
    return std::tie(a.kind, a.deviceUID, a.channel) < std::tie(b.kind, b.deviceUID, b.channel);
  });
  std::vector<const devices::InternalRoute*> routes;
  routes.reserve(sorted.size());
  for (const auto& entry : sorted) routes.push_back(entry.route);
  std::map<std::string, uint32_t> streamIDs;
  // Keyed by the id's text in an ordered map, which gives these entries a fixed order too. The map
  // has to outlive the view, which only points to it.
  for (const auto& [id, streamID] : tables_.localConnectionStreamIDs) streamIDs.emplace(id.uuidString(), streamID);

  ConnectConfigurationView view;
  view.schemaVersion = 1;
  view.localName = localName();
  view.udpListenPort = udpListenPort();
  view.engineEnabled = engineEnabled();
  view.startAtLogin = startAtLogin();
  view.showInDock = showInDock();
  view.incomingSampleRate = incomingSampleRate();
  view.outgoingSampleRate = outgoingSampleRate();
  if (inputUID) view.selectedInputDeviceUID = *inputUID;
  if (outputUID) view.selectedOutputDeviceUID = *outputUID;
  if (const auto& networkInterface = selectedNetworkInterfaceID()) view.selectedNetworkInterfaceID = *networkInterface;
  view.connections = connections();
  view.receiveCrosspoints = &receiveCrosspoints();
  view.transmitRoutes = std::move(routes);
  view.transmitGains = &transmitGains();
  view.channelLabels = &channelLabels();
  view.openExclusiveAccess = openExclusiveAccess();
  view.automaticLatencyAdjustmentEnabled = automaticLatencyAdjustmentEnabled();
  view.startupDelaySeconds = startupDelaySeconds();
  view.localConnectionStreamIDs = &streamIDs;
  view.portCheckBackendURL = portCheckBackendURL();
  view.autoSaveIntervalRaw = rawValue(autoSaveInterval());
  view.autoSaveFolderPath = autoSaveFolderPath();
  return use(std::as_const(view));
}

ConnectConfiguration BridgeAppState::configurationSnapshot() const {
  return withConfigurationView([](const ConnectConfigurationView& view) { return view.record(); });
}

ConfigurationEncoding BridgeAppState::encodedConfiguration(const ConfigurationEncodeOptions& options) const {
  return withConfigurationView(
      [&](const ConnectConfigurationView& view) { return encodeConfiguration(view, options); });
}

void BridgeAppState::saveConfiguration() {
  assertGuiThread();
  refreshConnectionConfigIssues();
  // A direct save also cancels a pending debounced one, which would only store the same settings
  // again.
  configurationSaveDebounce_.reset();
  // The record goes first: secrets of rows that could not be stored would
  // belong to nothing.
  const bool stored =
      withConfigurationView([this](const ConnectConfigurationView& view) { return storage_.save(view); });
  if (stored) passwords_.save(connections());
}

// Each call starts the delay afresh, so a burst of edits ends in one save. If a second call comes
// 50 ms after the first, with that timer still waiting, the save is due a full delay after the
// second.
void BridgeAppState::scheduleConfigurationSave() {
  assertGuiThread();
  // The save itself drops the finished timer (a timer may end itself in its
  // callback).
  restartTask(configurationSaveDebounce_, kConfigurationSaveDelay, [this] { saveConfiguration(); });
}

// The field owns the timer, so each field has at most one task waiting. The old timer is dropped
// before the new one is made.
void BridgeAppState::restartTask(std::unique_ptr<platform::Scheduler::Timer>& field, std::chrono::milliseconds delay,
                                 std::function<void()> body) {
  assertGuiThread();
  field.reset();
  field = platform_.scheduler->singleShot(delay, std::move(body));
}

// Takes the record by value because its larger parts are moved into the live fields. Settings the
// record lacks get a default instead of keeping their earlier live value.
void BridgeAppState::applyConfiguration(ConnectConfiguration c) {
  assertGuiThread();
  setLocalName(removeControlCharacters(platform::nfcComposed(c.localName)));
  // Taken from the live name after cleaning, without its outer whitespace: a live name of " Studio
  // " gives "Studio".
  lastAppliedLocalNameIdentity_ = trimmed(localName());
  std::string port = trimmed(c.udpListenPort);
  // The old default port becomes an empty text here, while connection rows below get the default
  // port written out.
  setUdpListenPort(isLegacyDefaultPortText(port) ? std::string() : port);
  setEngineEnabled(c.engineEnabled.value_or(false));
  // The qualified calls go straight to the BridgeAppStateFields setters, so a setter of the same
  // name in BridgeAppState is not run by a load.
  BridgeAppStateFields::setStartAtLogin(c.startAtLogin.value_or(false));
  BridgeAppStateFields::setShowInDock(c.showInDock.value_or(true));
  setIncomingSampleRate(c.incomingSampleRate.value_or(ConnectSampleRate::rate48000));
  setOutgoingSampleRate(c.outgoingSampleRate.value_or(ConnectSampleRate::rate48000));
  preferredInputDeviceUID_ = c.selectedInputDeviceUID;
  preferredOutputDeviceUID_ = c.selectedOutputDeviceUID;
  // Only the preferred UIDs are known at this point. Until a device is selected,
  // withConfigurationView stores those.
  setSelectedInputDeviceID(std::nullopt);
  setSelectedOutputDeviceID(std::nullopt);
  setSelectedNetworkInterfaceID(c.selectedNetworkInterfaceID);

  // Rows keep the ids the lists, selection and secrets know them by; a
  // hand-edited file naming one id twice would make two rows one.
  for (const auto& [old, fresh] : assignFreshIDsToDuplicateRows(c.connections)) {
    logStatus("Connection id " + old.uuidString() + " appears more than once in the configuration; the later row is " +
              fresh.uuidString());
  }
  for (auto& row : c.connections) {
    if (isLegacyDefaultPortText(row.port)) row.port = std::string(kDefaultPortText);
    row = row.normalized();
    row.clearLiveFigures();
    // Status and live figures describe a running session, so whatever the record holds for them is
    // discarded.
    row.status = ArdvexConnectionStatus::unknown;
  }
  // Copied before the rows are moved away below. With no rows it stays empty, and so does the
  // selection.
  std::optional<Uuid> first;
  if (!c.connections.empty()) first = c.connections.front().id;
  setConnections(std::move(c.connections));
  setSelectedConnectionID(first);
  // Needs the new rows in place, since the crosspoints are normalized against connections(). The
  // app:: prefix is required because the member of the same name would hide the free function.
  setReceiveCrosspoints(
      app::normalizedReceiveCrosspoints(c.receiveCrosspoints ? std::move(*c.receiveCrosspoints) : ReceiveCrosspoints{},
                                        connections()));
  // Read where they are: value_or would copy a large session's thousands.
  if (c.transmitRoutes) {
    bridgeRouting_.replaceRoutes(*c.transmitRoutes);
  } else {
    // A record without routes clears the table, so routes from before do not survive the load.
    bridgeRouting_.replaceRoutes({});
  }
  setTransmitGains(appliedTransmitGains(c.transmitGains));
  setChannelLabels(std::move(c.channelLabels));
  setOpenExclusiveAccess(c.openExclusiveAccess.value_or(false));
  setAutomaticLatencyAdjustmentEnabled(c.automaticLatencyAdjustmentEnabled.value_or(false));
  setStartupDelaySeconds(normalizedStartupDelaySeconds(c.startupDelaySeconds.value_or(0)));
  // The reverse of withConfigurationView, which turned the ids into text for storing.
  tables_.localConnectionStreamIDs =
      appliedLocalConnectionStreamIDs(c.localConnectionStreamIDs.value_or(std::map<std::string, uint32_t>{}));
  std::optional<std::string> url;
  if (c.portCheckBackendURL) url = trimmed(*c.portCheckBackendURL);
  setPortCheckBackendURL(effectivePortCheckBackendURL(url, *platform_.portCheckBackendURL));
  // Both a missing value and a raw value that matches no known interval end as off.
  setAutoSaveInterval(
      c.autoSaveIntervalRaw ? autoSaveIntervalFromRawValue(*c.autoSaveIntervalRaw).value_or(AutoSaveInterval::off)
                            : AutoSaveInterval::off);
  setAutoSaveFolderPath(c.autoSaveFolderPath.value_or(std::string()));
  // Comes last, once the interval and the folder have their loaded values.
  scheduleAutoSaveTimer();
}

ReceiveCrosspoints BridgeAppState::normalizedReceiveCrosspoints(const ReceiveCrosspoints& crosspoints) const {
  return app::normalizedReceiveCrosspoints(crosspoints, connections());
}

// A settings failure is reported but does not skip the secrets. Their flush waits for a limited
// time, and accounts still unfinished are logged, not retried here.
void BridgeAppState::flushStorage() {
  assertGuiThread();
  if (auto failure = platform_.settings->flush()) reportStorageFailure(*failure);
  auto left = platform_.secrets->flush(platform_.secretFlushTimeout);
  for (const auto& account : left) logStatus("Secret store did not finish with " + account + " in time");
}

void BridgeAppState::reportStorageFailure(const std::string& text) {
  // Each cause is shown and logged once, however often saves repeat it.
  if (storage_.noteSaveFailure(text)) setStatusText(text);
}

}  // namespace ardvex::app
