/*
 * Keeps the application's observable values in private fields, read through const accessors and
 * replaced through setters. A setter hands its value to publish(), which drops it if it equals the
 * stored one, or else stores it, emits the field's own signal and arms one queued changed(). The
 * field signals can therefore fire between the steps of a longer operation, while changed() waits
 * until control is back in the event loop. The setters check neither ranges nor the interface lock
 * nor agreement with other fields, so callers have to validate values and store related fields in
 * a sensible order.
 */
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <QObject>

#include "ArdvexApp/state/model/ArdvexConnection.h"
#include "ArdvexApp/state/model/ConnectConfiguration.h"
#include "ArdvexApp/state/model/MicrophoneAccess.h"
#include "ArdvexApp/state/model/NetworkInterfaceInfo.h"
#include "ArdvexApp/state/model/ReceiveCrosspoint.h"
#include "ArdvexApp/state/model/SettingEnumerations.h"
#include "ArdvexApp/state/model/Uuid.h"
#include "ArdvexCore/devices/CoreAudioDeviceInfo.h"
#include "ArdvexCore/engine/PCMAudioDiagnostics.h"
#include "ArdvexCore/policies/BridgeRoute.h"
#include "ArdvexCore/policies/ConnectionState.h"
#include "ArdvexCore/policies/RestartScheduleDay.h"

namespace ardvex::app {

// Sizes the silent meter arrays used at construction and when a selected row has no meters.
// LevelArray is a plain vector and does not enforce this length.
inline constexpr size_t kMeterChannels = 128;

using LevelArray = std::vector<float>;
using ReceiveChannelCounts = std::map<Uuid, int64_t>;
using OptionalSampleRate = std::optional<int64_t>;
using AudioDeviceList = std::vector<devices::CoreAudioDeviceInfo>;
using OptionalDeviceID = std::optional<uint32_t>;
using ChannelLabels = std::map<std::string, std::string>;
using NetworkInterfaceList = std::vector<NetworkInterfaceInfo>;
using OptionalText = std::optional<std::string>;
using ConnectionList = std::vector<ArdvexConnection>;
using OptionalConnectionID = std::optional<Uuid>;
using ReceiveCrosspoints = std::map<std::string, ReceiveCrosspoint>;
using TransmitGains = std::map<std::string, float>;
using PeerChannelLabels = std::map<int64_t, std::string>;

// The published fields of the application's state: what the pages show and
// edit. Each is a NOTIFY property whose signal follows the store (an
// observer reads the new value), and every change also schedules one
// coalesced changed(), emitted once per event-loop turn however many fields
// changed, on which pages rebuild. Setting a field to its current value
// notifies nothing. GUI thread only.
//
// The operations around these fields are BridgeAppState's; this class only
// holds them, in the order they are declared and set at construction.
class BridgeAppStateFields : public QObject {
  Q_OBJECT
  Q_PROPERTY(std::string localName READ localName NOTIFY localNameChanged)
  Q_PROPERTY(ConnectionState connectionState READ connectionState NOTIFY connectionStateChanged)
  Q_PROPERTY(BridgeRoute route READ route NOTIFY routeChanged)
  Q_PROPERTY(bool isUILocked READ isUILocked NOTIFY isUILockedChanged)
  Q_PROPERTY(std::string statusText READ statusText NOTIFY statusTextChanged)
  Q_PROPERTY(bool engineEnabled READ engineEnabled NOTIFY engineEnabledChanged)
  Q_PROPERTY(MicrophoneAccess microphoneAccess READ microphoneAccess NOTIFY microphoneAccessChanged)
  Q_PROPERTY(bool startAtLogin READ startAtLogin NOTIFY startAtLoginChanged)
  Q_PROPERTY(bool showInDock READ showInDock NOTIFY showInDockChanged)
  Q_PROPERTY(AutoSaveInterval autoSaveInterval READ autoSaveInterval NOTIFY autoSaveIntervalChanged)
  Q_PROPERTY(std::string autoSaveFolderPath READ autoSaveFolderPath NOTIFY autoSaveFolderPathChanged)
  Q_PROPERTY(RestartScheduleDay restartScheduleDay READ restartScheduleDay NOTIFY restartScheduleDayChanged)
  Q_PROPERTY(int64_t restartHour READ restartHour NOTIFY restartHourChanged)
  Q_PROPERTY(int64_t restartMinute READ restartMinute NOTIFY restartMinuteChanged)
  Q_PROPERTY(bool restartTime24h READ restartTime24h NOTIFY restartTime24hChanged)
  Q_PROPERTY(ConnectSampleRate incomingSampleRate READ incomingSampleRate NOTIFY incomingSampleRateChanged)
  Q_PROPERTY(ConnectSampleRate outgoingSampleRate READ outgoingSampleRate NOTIFY outgoingSampleRateChanged)
  Q_PROPERTY(WorkspaceTab workspaceTab READ workspaceTab NOTIFY workspaceTabChanged)
  Q_PROPERTY(LevelArray localMeters READ localMeters NOTIFY localMetersChanged)
  Q_PROPERTY(LevelArray receiveMeters READ receiveMeters NOTIFY receiveMetersChanged)
  Q_PROPERTY(ReceiveChannelCounts receiveChannelCounts READ receiveChannelCounts NOTIFY receiveChannelCountsChanged)
  Q_PROPERTY(OptionalSampleRate connectionSampleRate READ connectionSampleRate NOTIFY connectionSampleRateChanged)
  Q_PROPERTY(bool localDeviceSampleRateConverted READ localDeviceSampleRateConverted NOTIFY localDeviceSampleRateConvertedChanged)
  Q_PROPERTY(double latencyMs READ latencyMs NOTIFY latencyMsChanged)
  Q_PROPERTY(engine::PCMAudioDiagnostics audioDiagnostics READ audioDiagnostics NOTIFY audioDiagnosticsChanged)
  Q_PROPERTY(AudioDeviceList audioDevices READ audioDevices NOTIFY audioDevicesChanged)
  Q_PROPERTY(OptionalDeviceID selectedInputDeviceID READ selectedInputDeviceID NOTIFY selectedInputDeviceIDChanged)
  Q_PROPERTY(OptionalDeviceID selectedOutputDeviceID READ selectedOutputDeviceID NOTIFY selectedOutputDeviceIDChanged)
  Q_PROPERTY(std::string udpListenPort READ udpListenPort NOTIFY udpListenPortChanged)
  Q_PROPERTY(ChannelLabels channelLabels READ channelLabels NOTIFY channelLabelsChanged)
  Q_PROPERTY(NetworkInterfaceList networkInterfaces READ networkInterfaces NOTIFY networkInterfacesChanged)
  Q_PROPERTY(OptionalText selectedNetworkInterfaceID READ selectedNetworkInterfaceID NOTIFY selectedNetworkInterfaceIDChanged)
  Q_PROPERTY(ConnectionList connections READ connections NOTIFY connectionsChanged)
  Q_PROPERTY(OptionalConnectionID selectedConnectionID READ selectedConnectionID NOTIFY selectedConnectionIDChanged)
  Q_PROPERTY(ReceiveCrosspoints receiveCrosspoints READ receiveCrosspoints NOTIFY receiveCrosspointsChanged)
  Q_PROPERTY(TransmitGains transmitGains READ transmitGains NOTIFY transmitGainsChanged)
  Q_PROPERTY(bool unknownSourceWarning READ unknownSourceWarning NOTIFY unknownSourceWarningChanged)
  Q_PROPERTY(bool openExclusiveAccess READ openExclusiveAccess NOTIFY openExclusiveAccessChanged)
  Q_PROPERTY(bool automaticLatencyAdjustmentEnabled READ automaticLatencyAdjustmentEnabled NOTIFY automaticLatencyAdjustmentEnabledChanged)
  Q_PROPERTY(int64_t startupDelaySeconds READ startupDelaySeconds NOTIFY startupDelaySecondsChanged)
  Q_PROPERTY(bool startupDelayActive READ startupDelayActive NOTIFY startupDelayActiveChanged)
  Q_PROPERTY(std::string portCheckBackendURL READ portCheckBackendURL NOTIFY portCheckBackendURLChanged)
  Q_PROPERTY(std::string peerName READ peerName NOTIFY peerNameChanged)
  Q_PROPERTY(std::string halStatusText READ halStatusText NOTIFY halStatusTextChanged)
  Q_PROPERTY(int64_t startupDelayRemainingSeconds READ startupDelayRemainingSeconds NOTIFY startupDelayRemainingSecondsChanged)
  Q_PROPERTY(bool reconnectGivenUp READ reconnectGivenUp NOTIFY reconnectGivenUpChanged)
  Q_PROPERTY(PeerChannelLabels receiveChannelLabels READ receiveChannelLabels NOTIFY receiveChannelLabelsChanged)

 public:
  // Accessors that return a reference expose the live field: a reference kept across a setter call
  // shows the new value. Copy first when the old value is still needed.
  const std::string& localName() const { return localName_; }
  const ConnectionState& connectionState() const { return connectionState_; }
  const BridgeRoute& route() const { return route_; }
  // Just a flag as far as this class goes. Operations such as addConnection and
  // applyConnectionChange test it and refuse the edit.
  bool isUILocked() const { return isUILocked_; }
  const std::string& statusText() const { return statusText_; }
  bool engineEnabled() const { return engineEnabled_; }
  const MicrophoneAccess& microphoneAccess() const { return microphoneAccess_; }
  bool startAtLogin() const { return startAtLogin_; }
  bool showInDock() const { return showInDock_; }
  const AutoSaveInterval& autoSaveInterval() const { return autoSaveInterval_; }
  const std::string& autoSaveFolderPath() const { return autoSaveFolderPath_; }
  const RestartScheduleDay& restartScheduleDay() const { return restartScheduleDay_; }
  int64_t restartHour() const { return restartHour_; }
  int64_t restartMinute() const { return restartMinute_; }
  bool restartTime24h() const { return restartTime24h_; }
  const ConnectSampleRate& incomingSampleRate() const { return incomingSampleRate_; }
  const ConnectSampleRate& outgoingSampleRate() const { return outgoingSampleRate_; }
  const WorkspaceTab& workspaceTab() const { return workspaceTab_; }
  const LevelArray& localMeters() const { return localMeters_; }
  const LevelArray& receiveMeters() const { return receiveMeters_; }
  const ReceiveChannelCounts& receiveChannelCounts() const { return receiveChannelCounts_; }
  // Empty when there is no known rate, which is also what a selected row without statistics gives.
  const OptionalSampleRate& connectionSampleRate() const { return connectionSampleRate_; }
  bool localDeviceSampleRateConverted() const { return localDeviceSampleRateConverted_; }
  double latencyMs() const { return latencyMs_; }
  const engine::PCMAudioDiagnostics& audioDiagnostics() const { return audioDiagnostics_; }
  const AudioDeviceList& audioDevices() const { return audioDevices_; }
  const OptionalDeviceID& selectedInputDeviceID() const { return selectedInputDeviceID_; }
  const OptionalDeviceID& selectedOutputDeviceID() const { return selectedOutputDeviceID_; }
  const std::string& udpListenPort() const { return udpListenPort_; }
  const ChannelLabels& channelLabels() const { return channelLabels_; }
  const NetworkInterfaceList& networkInterfaces() const { return networkInterfaces_; }
  const OptionalText& selectedNetworkInterfaceID() const { return selectedNetworkInterfaceID_; }
  // References and indexes into this list do not survive setConnections, which replaces the whole
  // vector. Edits are made in a copy that is then stored.
  const ConnectionList& connections() const { return connections_; }
  // Can briefly name a row that has left the list, between the store of the shorter list and that
  // of the new selection. Look the row up and allow for finding none.
  const OptionalConnectionID& selectedConnectionID() const { return selectedConnectionID_; }
  const ReceiveCrosspoints& receiveCrosspoints() const { return receiveCrosspoints_; }
  const TransmitGains& transmitGains() const { return transmitGains_; }
  bool unknownSourceWarning() const { return unknownSourceWarning_; }
  bool openExclusiveAccess() const { return openExclusiveAccess_; }
  bool automaticLatencyAdjustmentEnabled() const { return automaticLatencyAdjustmentEnabled_; }
  int64_t startupDelaySeconds() const { return startupDelaySeconds_; }
  bool startupDelayActive() const { return startupDelayActive_; }
  const std::string& portCheckBackendURL() const { return portCheckBackendURL_; }
  const std::string& peerName() const { return peerName_; }
  const std::string& halStatusText() const { return halStatusText_; }
  int64_t startupDelayRemainingSeconds() const { return startupDelayRemainingSeconds_; }
  bool reconnectGivenUp() const { return reconnectGivenUp_; }
  const PeerChannelLabels& receiveChannelLabels() const { return receiveChannelLabels_; }

  // Setters take their value by copy and move it on, so a caller can hand over a temporary or a
  // moved string without a further copy of its contents.
  void setLocalName(std::string value) { publish(localName_, std::move(value), &BridgeAppStateFields::localNameChanged); }
  void setConnectionState(ConnectionState value) { publish(connectionState_, std::move(value), &BridgeAppStateFields::connectionStateChanged); }
  void setRoute(BridgeRoute value) { publish(route_, std::move(value), &BridgeAppStateFields::routeChanged); }
  // Changes the flag and nothing else. Other setters go on working while it is set, so state can
  // still be updated under the lock.
  void setIsUILocked(bool value) { publish(isUILocked_, std::move(value), &BridgeAppStateFields::isUILockedChanged); }
  // Storing the same text twice notifies once, so an observer cannot count repeated events from
  // this field.
  void setStatusText(std::string value) { publish(statusText_, std::move(value), &BridgeAppStateFields::statusTextChanged); }
  void setEngineEnabled(bool value) { publish(engineEnabled_, std::move(value), &BridgeAppStateFields::engineEnabledChanged); }
  void setMicrophoneAccess(MicrophoneAccess value) { publish(microphoneAccess_, std::move(value), &BridgeAppStateFields::microphoneAccessChanged); }
  void setStartAtLogin(bool value) { publish(startAtLogin_, std::move(value), &BridgeAppStateFields::startAtLoginChanged); }
  void setShowInDock(bool value) { publish(showInDock_, std::move(value), &BridgeAppStateFields::showInDockChanged); }
  void setAutoSaveInterval(AutoSaveInterval value) { publish(autoSaveInterval_, std::move(value), &BridgeAppStateFields::autoSaveIntervalChanged); }
  void setAutoSaveFolderPath(std::string value) { publish(autoSaveFolderPath_, std::move(value), &BridgeAppStateFields::autoSaveFolderPathChanged); }
  void setRestartScheduleDay(RestartScheduleDay value) { publish(restartScheduleDay_, std::move(value), &BridgeAppStateFields::restartScheduleDayChanged); }
  // Hour and minute are separate stores without a range check here. Changing both sends two field
  // signals, and after the first an observer sees the new hour with the old minute.
  void setRestartHour(int64_t value) { publish(restartHour_, std::move(value), &BridgeAppStateFields::restartHourChanged); }
  void setRestartMinute(int64_t value) { publish(restartMinute_, std::move(value), &BridgeAppStateFields::restartMinuteChanged); }
  void setRestartTime24h(bool value) { publish(restartTime24h_, std::move(value), &BridgeAppStateFields::restartTime24hChanged); }
  void setIncomingSampleRate(ConnectSampleRate value) { publish(incomingSampleRate_, std::move(value), &BridgeAppStateFields::incomingSampleRateChanged); }
  void setOutgoingSampleRate(ConnectSampleRate value) { publish(outgoingSampleRate_, std::move(value), &BridgeAppStateFields::outgoingSampleRateChanged); }
  void setWorkspaceTab(WorkspaceTab value) { publish(workspaceTab_, std::move(value), &BridgeAppStateFields::workspaceTabChanged); }
  // Levels are compared element by element and replaced as a whole, so one changed channel
  // publishes the full array. A NaN is unequal to itself and would make each store count as a
  // change.
  void setLocalMeters(LevelArray value) { publish(localMeters_, std::move(value), &BridgeAppStateFields::localMetersChanged); }
  void setReceiveMeters(LevelArray value) { publish(receiveMeters_, std::move(value), &BridgeAppStateFields::receiveMetersChanged); }
  // Replaces the whole map. To change one connection's count, copy the map, edit the copy and
  // store it, or the counts of the others are lost.
  void setReceiveChannelCounts(ReceiveChannelCounts value) { publish(receiveChannelCounts_, std::move(value), &BridgeAppStateFields::receiveChannelCountsChanged); }
  // Two empty values are equal and notify nobody, while going from empty to a rate, or back,
  // counts as a change.
  void setConnectionSampleRate(OptionalSampleRate value) { publish(connectionSampleRate_, std::move(value), &BridgeAppStateFields::connectionSampleRateChanged); }
  void setLocalDeviceSampleRateConverted(bool value) { publish(localDeviceSampleRateConverted_, std::move(value), &BridgeAppStateFields::localDeviceSampleRateConvertedChanged); }
  // Compared exactly, without a tolerance: 12.5 after 12.5 is silent, 12.6 after 12.5 notifies.
  void setLatencyMs(double value) { publish(latencyMs_, std::move(value), &BridgeAppStateFields::latencyMsChanged); }
  void setAudioDiagnostics(engine::PCMAudioDiagnostics value) { publish(audioDiagnostics_, std::move(value), &BridgeAppStateFields::audioDiagnosticsChanged); }
  // Order is part of the comparison, so the same devices listed in another order count as a
  // change.
  void setAudioDevices(AudioDeviceList value) { publish(audioDevices_, std::move(value), &BridgeAppStateFields::audioDevicesChanged); }
  // The id is not checked against audioDevices, nor does a new device list adjust it. Whoever
  // stores one has to look after the other.
  void setSelectedInputDeviceID(OptionalDeviceID value) { publish(selectedInputDeviceID_, std::move(value), &BridgeAppStateFields::selectedInputDeviceIDChanged); }
  void setSelectedOutputDeviceID(OptionalDeviceID value) { publish(selectedOutputDeviceID_, std::move(value), &BridgeAppStateFields::selectedOutputDeviceIDChanged); }
  // Takes the text as given, without parsing it as a port number.
  void setUdpListenPort(std::string value) { publish(udpListenPort_, std::move(value), &BridgeAppStateFields::udpListenPortChanged); }
  void setChannelLabels(ChannelLabels value) { publish(channelLabels_, std::move(value), &BridgeAppStateFields::channelLabelsChanged); }
  void setNetworkInterfaces(NetworkInterfaceList value) { publish(networkInterfaces_, std::move(value), &BridgeAppStateFields::networkInterfacesChanged); }
  void setSelectedNetworkInterfaceID(OptionalText value) { publish(selectedNetworkInterfaceID_, std::move(value), &BridgeAppStateFields::selectedNetworkInterfaceIDChanged); }
  // Rows are compared in order, so a reordered list counts as changed. The selection and each
  // row's configIssue are left as they are; a caller that removes rows or edits their endpoints
  // has to bring those up to date.
  void setConnections(ConnectionList value) { publish(connections_, std::move(value), &BridgeAppStateFields::connectionsChanged); }
  // Moves the selection alone. The peer name, labels, meters, rate and latency of the selected
  // connection are separate fields, which publishSelectedConnectionState fills.
  void setSelectedConnectionID(OptionalConnectionID value) { publish(selectedConnectionID_, std::move(value), &BridgeAppStateFields::selectedConnectionIDChanged); }
  // Replaces all patches at once. forgetRemovedConnection shows the pattern: copy the map, erase
  // entries, store the result.
  void setReceiveCrosspoints(ReceiveCrosspoints value) { publish(receiveCrosspoints_, std::move(value), &BridgeAppStateFields::receiveCrosspointsChanged); }
  void setTransmitGains(TransmitGains value) { publish(transmitGains_, std::move(value), &BridgeAppStateFields::transmitGainsChanged); }
  void setUnknownSourceWarning(bool value) { publish(unknownSourceWarning_, std::move(value), &BridgeAppStateFields::unknownSourceWarningChanged); }
  void setOpenExclusiveAccess(bool value) { publish(openExclusiveAccess_, std::move(value), &BridgeAppStateFields::openExclusiveAccessChanged); }
  // Existing rows keep their buffers when this changes here. addConnection reads it to choose the
  // starting buffer of a new row.
  void setAutomaticLatencyAdjustmentEnabled(bool value) { publish(automaticLatencyAdjustmentEnabled_, std::move(value), &BridgeAppStateFields::automaticLatencyAdjustmentEnabledChanged); }
  // The delay, the active flag and the remaining seconds are three independent fields. Storing one
  // does not start, stop or reset the others.
  void setStartupDelaySeconds(int64_t value) { publish(startupDelaySeconds_, std::move(value), &BridgeAppStateFields::startupDelaySecondsChanged); }
  void setStartupDelayActive(bool value) { publish(startupDelayActive_, std::move(value), &BridgeAppStateFields::startupDelayActiveChanged); }
  // An empty string is stored as such. The built-in address is used as the initial value and is
  // not put back here.
  void setPortCheckBackendURL(std::string value) { publish(portCheckBackendURL_, std::move(value), &BridgeAppStateFields::portCheckBackendURLChanged); }
  void setPeerName(std::string value) { publish(peerName_, std::move(value), &BridgeAppStateFields::peerNameChanged); }
  void setHalStatusText(std::string value) { publish(halStatusText_, std::move(value), &BridgeAppStateFields::halStatusTextChanged); }
  void setStartupDelayRemainingSeconds(int64_t value) { publish(startupDelayRemainingSeconds_, std::move(value), &BridgeAppStateFields::startupDelayRemainingSecondsChanged); }
  void setReconnectGivenUp(bool value) { publish(reconnectGivenUp_, std::move(value), &BridgeAppStateFields::reconnectGivenUpChanged); }
  void setReceiveChannelLabels(PeerChannelLabels value) { publish(receiveChannelLabels_, std::move(value), &BridgeAppStateFields::receiveChannelLabelsChanged); }

 Q_SIGNALS:
  // The signals carry no value, so a slot reads the accessor. With a direct connection the slot
  // runs inside the setter, before the operation that called it has gone on to its next store.
  void localNameChanged();
  void connectionStateChanged();
  void routeChanged();
  void isUILockedChanged();
  void statusTextChanged();
  void engineEnabledChanged();
  void microphoneAccessChanged();
  void startAtLoginChanged();
  void showInDockChanged();
  void autoSaveIntervalChanged();
  void autoSaveFolderPathChanged();
  void restartScheduleDayChanged();
  void restartHourChanged();
  void restartMinuteChanged();
  void restartTime24hChanged();
  void incomingSampleRateChanged();
  void outgoingSampleRateChanged();
  void workspaceTabChanged();
  void localMetersChanged();
  // Also fires when another connection is selected and its levels differ, not just when new levels
  // arrive.
  void receiveMetersChanged();
  void receiveChannelCountsChanged();
  void connectionSampleRateChanged();
  void localDeviceSampleRateConvertedChanged();
  void latencyMsChanged();
  void audioDiagnosticsChanged();
  void audioDevicesChanged();
  void selectedInputDeviceIDChanged();
  void selectedOutputDeviceIDChanged();
  void udpListenPortChanged();
  void channelLabelsChanged();
  void networkInterfacesChanged();
  void selectedNetworkInterfaceIDChanged();
  // On a removal this fires while selectedConnectionID still names the removed row. A slot that
  // looks the selection up must accept that no row is found.
  void connectionsChanged();
  // On a removal this fires before the figures of the newly selected row are published, so
  // peerName, the meters and the latency may still belong to the old one. A page that needs them
  // to agree should rebuild on changed().
  void selectedConnectionIDChanged();
  void receiveCrosspointsChanged();
  void transmitGainsChanged();
  void unknownSourceWarningChanged();
  void openExclusiveAccessChanged();
  void automaticLatencyAdjustmentEnabledChanged();
  void startupDelaySecondsChanged();
  void startupDelayActiveChanged();
  void portCheckBackendURLChanged();
  void peerNameChanged();
  void halStatusTextChanged();
  void startupDelayRemainingSecondsChanged();
  void reconnectGivenUpChanged();
  void receiveChannelLabelsChanged();
  // Once per event-loop turn after any of the above.
  void changed();

 protected:
  // Protected, so the class can be created only as the base of another, which supplies the
  // operations.
  BridgeAppStateFields();
  ~BridgeAppStateFields() override;

  // Emits a pending changed() now (the owner's teardown and tests).
  void emitPendingChange();

 private:
  // The common path of the setters. T is deduced from both the field and the value, so the two
  // must have exactly the same type, and that type needs an equality operator.
  template <class T>
  void publish(T& field, T value, void (BridgeAppStateFields::*signal)()) {
    // Storing latency 0 over 0 ends here: no field signal and no changed(). It also ends a loop in
    // which a slot writes back the value it has just read.
    if (field == value) return;
    // Stored ahead of the signal, since the slots read the field through its accessor.
    field = std::move(value);
    // Q_EMIT expands to nothing, so this is a plain call through the member pointer, and directly
    // connected slots have run when it returns.
    Q_EMIT(this->*signal)();
    // If a slot stored another field during the signal, a changed() is already pending and this
    // call adds no second one.
    scheduleChanged();
  }
  // Queues emitPendingChange unless one is already waiting. Three stores in one operation give
  // three field signals and one changed().
  void scheduleChanged();

  // Set when a changed() is queued and cleared just before it is emitted, so a store made by a
  // listener of changed() queues a new one. After an early emitPendingChange the queued call finds
  // false here and does nothing.
  bool changePending_ = false;

  // Empty until set, and UDP Match treats a blank name as missing: a row cannot be committed with
  // matching on until this holds something besides whitespace.
  std::string localName_;  // the name announced to peers
  ConnectionState connectionState_{ConnectionState::idle};  // overall connection state
  BridgeRoute route_{BridgeRoute::disconnected};  // the transport's route
  bool isUILocked_{false};  // the interface lock
  std::string statusText_{"Ready"};  // the status line
  bool engineEnabled_{false};  // the connections are meant to run
  MicrophoneAccess microphoneAccess_{MicrophoneAccess::unknown};  // the microphone permission
  bool startAtLogin_{false};  // start at login
  bool showInDock_{true};  // the taskbar entry is shown
  AutoSaveInterval autoSaveInterval_{AutoSaveInterval::off};  // backup period
  std::string autoSaveFolderPath_;  // backup folder
  RestartScheduleDay restartScheduleDay_{RestartScheduleDay::off};  // scheduled restart day
  // Together with the minute below this starts as 03:00, while the restart day starts as off.
  int64_t restartHour_{3};  // scheduled restart hour
  int64_t restartMinute_{0};  // scheduled restart minute
  bool restartTime24h_{false};  // 24-hour display of the restart time
  ConnectSampleRate incomingSampleRate_{ConnectSampleRate::rate48000};  // playback-side session rate
  ConnectSampleRate outgoingSampleRate_{ConnectSampleRate::rate48000};  // capture-side session rate
  WorkspaceTab workspaceTab_{WorkspaceTab::general};  // the page shown
  // Starts at full length with zeros, so a page that draws the channels before the first update
  // reads silence instead of running past an empty vector.
  LevelArray localMeters_{LevelArray(kMeterChannels, 0.0f)};  // local capture meters
  LevelArray receiveMeters_{LevelArray(kMeterChannels, 0.0f)};  // receive meters of the selected connection
  // Unlike the fields that follow the selection, this one covers connections side by side, keyed
  // by row id.
  ReceiveChannelCounts receiveChannelCounts_;  // received channel count per connection
  OptionalSampleRate connectionSampleRate_;  // stream rate of the selected connection
  bool localDeviceSampleRateConverted_{false};  // the local device rate differs from the stream rate
  // Zero also stands for no measurement yet, so it cannot be read as proof of an instant link.
  double latencyMs_{0};  // latency of the selected connection
  engine::PCMAudioDiagnostics audioDiagnostics_;  // latest engine diagnostics
  AudioDeviceList audioDevices_;  // the device list
  OptionalDeviceID selectedInputDeviceID_;  // capture device
  OptionalDeviceID selectedOutputDeviceID_;  // playback device
  std::string udpListenPort_;  // the UDP Port field; empty means 32102
  ChannelLabels channelLabels_;  // user channel labels
  NetworkInterfaceList networkInterfaces_;  // the interface list
  OptionalText selectedNetworkInterfaceID_;  // the chosen interface name
  // The order has meaning: new rows are appended, and after a removal the first row becomes the
  // selected one.
  ConnectionList connections_;  // the connection rows
  // Held as an id and not as a position, so it goes on naming the same row when others are added
  // or removed.
  OptionalConnectionID selectedConnectionID_;  // the selected row
  // The key does not name the connection; the entry's connectionID does, as UUID text. Dropping a
  // connection's patches therefore means going through the values.
  ReceiveCrosspoints receiveCrosspoints_;  // receive patches by crosspoint id
  TransmitGains transmitGains_;  // transmit gains by "<route id>|<channel>"
  bool unknownSourceWarning_{false};  // audio arrives from an unconfigured source
  bool openExclusiveAccess_{false};  // exclusive access to the playback device
  bool automaticLatencyAdjustmentEnabled_{false};  // global receive latency adjustment
  int64_t startupDelaySeconds_{0};  // delay before connecting at launch
  bool startupDelayActive_{false};  // the startup countdown runs
  std::string portCheckBackendURL_{std::string(builtInPortCheckBackendURL())};  // port-check service base address
  // publishSelectedConnectionState also writes the selected row's own name here, so the value need
  // not have come from a peer.
  std::string peerName_;  // the name the last authenticated peer announced
  std::string halStatusText_{"Idle"};  // the engine's short status word
  int64_t startupDelayRemainingSeconds_{0};  // seconds left in the startup countdown
  bool reconnectGivenUp_{false};  // the reconnect attempts ran out
  // Replaced as a whole when the selection is published. It is empty if the table holds no labels
  // for that row.
  PeerChannelLabels receiveChannelLabels_;  // labels the selected connection's peer advertises
};

}  // namespace ardvex::app
