#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <vector>

#include "ArdvexApp/state/AudioFilterPublisher.h"
#include "ArdvexApp/state/BridgeAppStateEvent.h"
#include "ArdvexApp/state/BridgeAppStateFields.h"
#include "ArdvexApp/state/BridgeAppStatePlatform.h"
#include "ArdvexApp/state/ConfigurationStorage.h"
#include "ArdvexApp/state/ConnectionPasswords.h"
#include "ArdvexApp/state/ConnectionRuntimeTables.h"
#include "ArdvexApp/state/MetricCoalescers.h"
#include "ArdvexApp/state/control/HostAddressResolver.h"
#include "ArdvexApp/state/control/LocalIPv4Network.h"
#include "ArdvexApp/state/control/PendingSTUNRequests.h"
#include "ArdvexApp/state/control/RefusalLogThrottle.h"
#include "ArdvexApp/state/control/RefusalRuns.h"
#include "ArdvexApp/state/control/SourceLogThrottle.h"
#include "ArdvexApp/state/lifecycle/UnlockBackoff.h"
#include "ArdvexApp/state/matching/UDPMatchState.h"
#include "ArdvexApp/state/matching/codec/UDPMatchRecords.h"
#include "ArdvexApp/state/model/AudioLatencyBreakdown.h"
#include "ArdvexApp/state/model/ConnectConfigurationJSON.h"
#include "ArdvexApp/state/routing/AppliedRouteCaches.h"
#include "ArdvexApp/state/routing/AudioDeviceListenerKey.h"
#include "ArdvexCore/devices/InternalRoutingEngine.h"
#include "platform/audio/AudioPropertyListeners.h"
#include "platform/crypto/X25519.h"
#include "platform/dispatch/DispatchQueue.h"
#include "platform/session/SleepWatcher.h"

namespace ardvex::app {

// The application's one state object: every setting, every connection row
// and what the running system learns about it, and the engine objects it
// owns and wires together (routing table, UDP transport, audio engine,
// network monitor, audio filter publisher, metric coalescers). Headless:
// it needs a Qt event loop (QCoreApplication) for its timers and the hop
// from other threads, and nothing of a desktop.
//
// Split by role over several files: construction, wiring and teardown
// (BridgeAppState.cpp, BridgeAppStateWiring.cpp), configuration
// (BridgeAppStateConfiguration.cpp), the connection list
// (BridgeAppStateConnections.cpp), per-connection runtime state and the
// cadence ramp (BridgeAppStateRuntime.cpp), the audio filter and metrics
// tick (BridgeAppStateMetrics.cpp), network interfaces and the listen port
// (BridgeAppStateNetwork.cpp).
//
// Threads: every operation runs on the GUI thread (the one that made the
// object) and asserts it. The transport's receive thread reaches the audio
// filter publisher, the packet and level coalescers and the audio engine
// through objects the callbacks hold themselves, never through this object;
// the engine's meter callback reaches the local-meter coalescer the same
// way; every other event hops to the GUI thread through one
// BridgeAppStateHop and is dropped once this object is gone.
class BridgeAppState final : public BridgeAppStateFields {
  Q_OBJECT

 public:
  static constexpr std::chrono::milliseconds kMetricsPeriod{100};
  static constexpr std::chrono::milliseconds kWatchdogPeriod{1000};
  static constexpr std::chrono::milliseconds kConfigurationSaveDelay{350};
  // A refused secret is written again this long after the refusal.
  // The first retry of passwords the secret store refused; each later
  // round waits twice as long, up to the longest.
  static constexpr std::chrono::milliseconds kSecretRetryDelay{30000};
  static constexpr std::chrono::milliseconds kSecretRetryLongest{30 * 60 * 1000};
  static constexpr std::chrono::milliseconds kTransmitCadenceRampStep{60};

  // Builds and wires everything, loads the configuration and runs the
  // first-run step. Opens no socket and starts no audio. `platform` needs
  // its settings, secrets and identity; its other seams default to the
  // real ones (see BridgeAppStatePlatform).
  explicit BridgeAppState(BridgeAppStatePlatform platform);
  // Stops the audio engine (its threads joined), then destroys the
  // transport (its queue and receive thread joined), then clears the
  // engine's callbacks and releases the rest; writes pending settings and
  // secrets.
  ~BridgeAppState() override;

  BridgeAppState(const BridgeAppState&) = delete;
  BridgeAppState& operator=(const BridgeAppState&) = delete;

  // ---- The owned components (never replaced).
  transport::NativeDirectTransport& transport() { return *transport_; }
  devices::HALAudioEngine& audioEngine() { return *engine_; }
  devices::InternalRoutingEngine& bridgeRouting() { return bridgeRouting_; }
  const devices::InternalRoutingEngine& bridgeRouting() const { return bridgeRouting_; }
  transport::NetworkChangeMonitor& networkChangeMonitor() { return *networkChangeMonitor_; }
  AudioFilterPublisher& audioFilterPublisher() { return *audioFilterPublisher_; }
  PacketMetricCoalescer& packetMetricCoalescer() { return *packetMetricCoalescer_; }
  LevelMessageCoalescer& levelMessageCoalescer() { return *levelMessageCoalescer_; }
  LocalMeterCoalescer& localMeterCoalescer() { return *localMeterCoalescer_; }
  const BridgeAppStatePlatform& platform() const { return platform_; }
  ConfigurationLoadOutcome loadOutcome() const { return loadOutcome_; }
  // The trimmed local name last put into effect.
  const std::optional<std::string>& lastAppliedLocalNameIdentity() const { return lastAppliedLocalNameIdentity_; }
  // The device UIDs the configuration asked for.
  const std::optional<std::string>& preferredInputDeviceUID() const { return preferredInputDeviceUID_; }
  const std::optional<std::string>& preferredOutputDeviceUID() const { return preferredOutputDeviceUID_; }

  // ---- Session log and status line.
  // One line of the session log under "Bridge"; every call writes, even a
  // repeat or an empty text. Never touches statusText.
  void logStatus(const std::string& text);
  // "event=<name>[ <details joined by blanks>]" under "RuntimeAudit", and
  // "runtime audit event=<name> <details>" to the system log.
  void logRuntimeAudit(const std::string& event, const std::vector<std::string>& details);

  // ---- Configuration (BridgeAppStateConfiguration.cpp).
  // The live settings as one record; changes nothing.
  ConnectConfiguration configurationSnapshot() const;
  // The text of configurationSnapshot(), written straight from the live
  // fields without building the record.
  ConfigurationEncoding encodedConfiguration(const ConfigurationEncodeOptions& options) const;
  // Refreshes the rows' issues, cancels a pending debounced save and stores
  // the whole record (passwords to the secret store).
  void saveConfiguration();
  // Saves 350 ms after the last of a burst of requests.
  void scheduleConfigurationSave();
  // Cancels the task in `field` and starts `body` after `delay` in its
  // place; the task dies with this object, so it never outlives it.
  void restartTask(std::unique_ptr<platform::Scheduler::Timer>& field, std::chrono::milliseconds delay,
                   std::function<void()> body);
  // Puts a record into the live fields (normalised); starts nothing.
  void applyConfiguration(ConnectConfiguration configuration);
  // The crosspoints of rows now in `connections` with both channels in
  // 1...128, keyed by their own id.
  ReceiveCrosspoints normalizedReceiveCrosspoints(const ReceiveCrosspoints& crosspoints) const;
  // Writes pending settings now and waits (bounded) for pending secrets,
  // reporting what failed.
  void flushStorage();
  bool configurationSavePending() const { return configurationSaveDebounce_ != nullptr; }
  bool secretRetryPending() const { return secretRetry_ != nullptr; }

  // ---- The connection list (BridgeAppStateConnections.cpp).
  void addConnection();
  // Asks, then removes the selected row.
  void removeSelectedConnection();
  void deleteSelectedConnection();
  void forgetRemovedConnection(const Uuid& id);
  std::optional<ArdvexConnection> selectedConnection() const;
  // The fields of `staged` typed anew (unlike `current`) that the window
  // refuses go back to `current`'s values, each refusal logged and alerted.
  void refuseUnusableEntries(const ArdvexConnection& current, ArdvexConnection& staged);
  // Mirrors a row's labels, meters, rate and latency into the top-level
  // fields.
  void publishSelectedConnectionState(const ArdvexConnection& row);
  // A keystroke's edit: stored, issues refreshed; no save, no runtime effect.
  // A name, host or port typed anew that could never work is refused with
  // an alert (EntryRefusal.h), and the row keeps its value for it.
  void stageConnectionEdit(const ArdvexConnection& row);
  // A committed edit: its runtime consequences, then a save. `previous` is
  // the row before the edit (default: the stored row).
  void applyConnectionChange(const ArdvexConnection& edited, std::optional<ArdvexConnection> previous = std::nullopt);
  std::optional<std::string> connectionConfigIssue(const ArdvexConnection& row) const;
  void refreshConnectionConfigIssues();
  double largestReceiveAudioBufferMs() const;
  // The row's status becomes disconnected (unknown when disabled) with
  // `reason`; nothing without such a row.
  void markConnectionDisconnected(const Uuid& id, const std::string& reason);
  // Modal alerts through the desktop seam: a warning with "OK"; a
  // confirmation with "Cancel" first, true only for the second button.
  void showAlert(const std::string& message, const std::string& informativeText);
  bool confirmAction(const std::string& title, const std::string& message, const std::string& confirmTitle);
  // The one place alerts run modally; 1000 + the index of the chosen button.
  int presentModalAlert(const platform::UiServices::Alert& alert);

  // ---- Per-connection runtime state (BridgeAppStateRuntime.cpp).
  const ConnectionRuntimeTables& runtimeTables() const { return tables_; }
  ConnectionRuntimeTables& runtimeTables() { return tables_; }
  void purgeConnectionState(const Uuid& id);
  void resetConnectionRuntime(const Uuid& id, bool preserveReceiveChannelCount);
  void clearConnectionMeters(const Uuid& id);
  void clearConnectionReceiveState(const Uuid& id, ArdvexConnection& row);
  void resetDisplayedAudioLatency(const ArdvexConnection& row);
  // Hands the transport the row's direct endpoint, or logs why not.
  void activateDirectEndpoint(const ArdvexConnection& row);
  void beginTransmitCadenceRamp(const ArdvexConnection& row, double fromMs, double targetMs);
  void startTransmitCadenceRampTask();
  // One ramp step for every ramping row; true while any remains.
  bool advanceTransmitCadenceRamp();
  bool transmitCadenceRampRunning() const { return transmitCadenceRampTimer_ != nullptr; }

  // ---- Audio filter and metrics (BridgeAppStateMetrics.cpp).
  // The streams the receive thread accepts and this machine's destination
  // streams, as the control plane computes them.
  struct AudioFilterSets {
    std::vector<uint32_t> acceptedIncomingStreamIDs;
    std::set<uint32_t> localDestinationStreamIDs;
    // Where each accepted stream's row is reached (its endpoint key and its
    // learned endpoint): the only sources its level messages count from.
    AudioFilterSnapshot::StreamEndpoints levelEndpoints;
    // The configured peers' addresses (configuredPeerHosts).
    std::vector<std::string> peerHosts;
  };
  // Publishes a new filter snapshot (each accepted stream's coalescer slot
  // made first), forgets the streams no longer accepted, and hands the
  // transport this machine's destination streams.
  void refreshAudioFilter();
  // The 0.1 s tick: drains the three coalescers and publishes local meters.
  void applyCoalescedMetrics();

  // ---- Network interfaces and the listen port (BridgeAppStateNetwork.cpp).
  void refreshNetworkInterfaces();
  std::optional<NetworkInterfaceInfo> selectedNetworkInterface() const;
  // The listen port, or nothing after reporting "Invalid UDP Port." (and
  // alerting when asked).
  std::optional<uint16_t> validatedUDPListenPort(bool showAlert);
  uint16_t effectiveUDPListenPort() const;

  // ---- Small lookups.
  // "connection-connect-" + the id's text, or + "default".
  static std::string connectionRouteID(const std::optional<Uuid>& id);
  std::optional<devices::CoreAudioDeviceInfo> selectedInputDevice() const;
  std::optional<devices::CoreAudioDeviceInfo> selectedOutputDevice() const;
  // The GUI thread's monotonic time in seconds (the scheduler's clock).
  double monotonicSeconds() const;
  // Connecting or connected.
  bool isRunning() const;

  // ---- Timers and observers.
  void startMetricsCoalesceTimer();
  void installSleepWakeObservers();
  // Replaces the timer in `field` with a repeating 1.0 s one that runs
  // `handler` on this object.
  void scheduleOneSecondTimer(std::unique_ptr<platform::Scheduler::Timer>& field, void (BridgeAppState::*handler)());

  // ---- Events from other threads: delivered by the event loop; this
  // delivers what is waiting now (tests, and a caller that must see them).
  void deliverThreadEvents();

  // ---- Connection start, listen port and startup delay
  // (control/ConnectionStart.cpp).
  static constexpr std::chrono::milliseconds kStartupDelayStep{1000};
  // Validates the port, then counts the startup delay down (launch) or
  // begins a connect cycle at once.
  void startConnection(bool useStartupDelay, bool preserveAudio);
  void cancelStartupDelay(bool resetStatus);
  void startStartupDelay(int64_t seconds);
  void applyUDPListenPortChange();
  // The restart after an outside event, once the engine was stopped: the
  // port checks (with the alert), engineEnabled set and saved, the
  // countdown cancelled, a connect cycle.
  void restartConnections(bool preserveAudio);
  int64_t startupDelayRemainingSecondsForDisplay() const { return startupDelayRemainingSeconds(); }
  bool startupDelayTaskRunning() const { return startupDelayTask_ != nullptr; }
  // The alert text of a failed start: the port in use, an unusable
  // interface, else the error's own text.
  std::string socketStartFailureText(const std::exception& error) const;
  static std::string audioStartFailureTitle(const std::string& text);

  // ---- Begin connect and connect engine (control/ConnectEngine.cpp).
  // Fresh key and nonce, the previous cycle's learnt state forgotten (the
  // peers' replay windows kept), then connectEngine.
  void beginConnect(bool preserveAudio);
  void connectEngine(bool preserveAudio);
  bool hasEnabledWork() const;
  // Kept until the rows, the interface list, the pinned interface or the
  // network change (forgetAdvertisedLocalAddresses).
  std::vector<std::string> advertisedLocalAddresses() const;
  void forgetAdvertisedLocalAddresses() { advertisedLocalAddressesCache_.reset(); }
  const std::optional<platform::X25519PrivateKey>& sessionPrivateKey() const { return sessionPrivateKey_; }
  const std::optional<std::vector<uint8_t>>& sessionPublicKeyData() const { return sessionPublicKeyData_; }
  const std::optional<std::vector<uint8_t>>& sessionHandshakeNonce() const { return sessionHandshakeNonce_; }
  std::optional<uint16_t> activeMediaListenPort() const { return activeMediaListenPort_; }
  bool handshakeTaskRunning() const { return handshakeTask_ != nullptr; }
  bool latencyProbeTimerRunning() const { return latencyProbeTimer_ != nullptr; }

  // ---- Sending control messages (control/ControlMessageSending.cpp).
  // One control datagram to the row (to `endpointKeyOverride` when given).
  // Nothing for a disabled row, a row without endpoint key, or without a
  // nonce (no sequence used then).
  // `echoNone`: the message echoes none of the peer's timestamps, so the
  // peer answers it at once (a path challenge's).
  void sendControlMessage(const ArdvexConnection& row, double nowSeconds, bool disconnect,
                          const std::optional<std::string>& endpointKeyOverride = std::nullopt,
                          bool echoNone = false);
  void broadcastControlMessage();
  uint32_t localStreamID(const Uuid& id);
  // Nothing when the sequence ran out and no new nonce could be made.
  std::optional<uint64_t> nextControlHandshakeSequence(const Uuid& id);
  std::map<int, std::string> controlChannelLabels(const Uuid& id) const;

  // ---- Control message handling (control/ControlMessageHandling.cpp,
  // control/PeerControlReplay.cpp, control/ControlEndpointChecks.cpp,
  // control/PeerControlState.cpp).
  static constexpr double kTwoWayControlWindowSeconds = 5.0;
  static constexpr double kPrivateMediaFreshSeconds = 6.0;
  static constexpr size_t kPeerNameDisplayLimit = 128;
  void handleControlMessage(const wire::NativeControlMessage& message, const std::optional<std::string>& endpointKey);
  bool acceptPeerControlReplay(const wire::NativeControlMessage& message, const Uuid& id);
  // An echo of a control timestamp this side's clock has not reached yet,
  // by more than this, is no time of this run (the machine restarted).
  static constexpr double kEchoAheadAllowanceSeconds = 1.0;
  bool connectionMatchesControlMessage(const ArdvexConnection& row, const wire::NativeControlMessage& message,
                                       const std::optional<std::string>& endpointKey);
  std::optional<size_t> indexOfConnectionAtEndpoint(const std::string& endpointKey) const;
  void refuseConnection(size_t index, const std::string& reason, const std::string& statusText);
  // What the row's peer proved (confirmation, activity, stream binding,
  // secure session) no longer counts (control/CredentialChange.cpp).
  void withdrawPeerProof(const ArdvexConnection& row);
  // The row's credentials changed while it runs: a goodbye under the old
  // ones when they had been proven, then the proof withdrawn.
  void withdrawCredentialProof(const ArdvexConnection& oldRow);
  std::optional<std::string> controlEndpointMismatchReason(const std::string& endpointKey, const ArdvexConnection& row) const;
  std::optional<std::string> udpMatchEndpointMismatchReason(const std::string& host, uint16_t port,
                                                            const std::string& endpointKey, const Uuid& id) const;
  bool isPrivateMediaEndpointFresh(const Uuid& id, double now) const;
  // The cached answer of the background lookup (failures too, kept 30 s);
  // empty while none came yet, the lookup then started.
  std::set<std::string> resolveHostAddresses(const std::string& host);
  void setTransportDestinationStreamID(const std::string& endpointKey, uint32_t streamID);
  void markTransportHandshakeConfirmed(const std::string& endpointKey);
  bool recordPeerControlTimestamps(const Uuid& id, double controlTimestamp, double echoControlTimestamp,
                                   double packetLatencyMs, double captureLatencyMs);
  bool applyPeerTransmitChannelCount(int64_t count, const Uuid& id);
  static bool isStreamIDConsistent(uint32_t streamID, const Uuid& boundID, const Uuid& acceptedID,
                                   const wire::NativeControlMessage& message);
  void installAuthenticatedSecureSession(const wire::NativeSecureSessionPair& pair, std::vector<uint8_t> credentialTag,
                                         const ArdvexConnection& row, const std::set<std::string>& endpointKeys);
  const HostAddressResolver& hostAddressResolver() const { return *hostResolver_; }

  // ---- Transport metrics and per-row traffic (control/TransportMetrics.cpp).
  void applyTransportMetrics(const transport::NativeTransportMetrics& metrics);
  std::optional<std::string> endpointKeyForConnection(const ArdvexConnection& row) const;
  void touchConnectionActivity(const Uuid& id);
  std::optional<Uuid> connectionIDForStreamID(uint32_t streamID) const;
  bool hasRecentConnectionActivity(const ArdvexConnection& row, double now) const;
  bool isConnectionLinkHealthy(const ArdvexConnection& row) const;
  bool isTwoWayControlConfirmed(const Uuid& id, double now) const;

  // ---- Local networks and self-connection (control/LocalNetworks.cpp).
  std::vector<LocalIPv4Network> enumerateLocalIPv4Networks() const;
  // At most one enumeration a second.
  std::vector<LocalIPv4Network> localIPv4Networks() const;
  bool isSameLocalIPv4Network(const std::string& a, const std::string& b) const;
  std::optional<std::string> selfConnectionIssue(const ArdvexConnection& row) const;
  bool isLocalInterfaceAddress(const std::string& host) const;
  size_t localNetworkEnumerationsForTesting() const { return localNetworkEnumerations_; }

  // ---- Network interface selection (control/InterfaceSelection.cpp).
  void selectNetworkInterface(const std::optional<std::string>& name);
  std::vector<NetworkInterfaceInfo> advertisedNetworkInterfaces() const;
  std::set<std::string> peerSubnetInterfaceNames() const;
  std::set<uint32_t> activePeerIPv4Addresses() const;
  static std::optional<uint32_t> peerIPv4Address(const ArdvexConnection& row);
  static bool interfaceAdvertisingOrder(const NetworkInterfaceInfo& a, const NetworkInterfaceInfo& b,
                                        const std::set<std::string>& peerSubnetNames);
  std::string effectiveLocalName() const;
  std::optional<std::string> directEndpointConfigIssue(const ArdvexConnection& row) const;

  // ---- Transmit patches and labels the control messages read
  // (routing/TransmitPatches.cpp, routing/ChannelLabels.cpp).
  std::vector<int64_t> transmitPatchedChannels(const Uuid& id) const;
  std::optional<std::string> transmitChannelLabel(int64_t channel, const std::optional<Uuid>& id) const;

  // ---- Runtime audit entries (routing/RuntimeAudit.cpp).
  static std::vector<std::string> receiveBufferAuditEntries(const std::map<uint32_t, double>& buffers);
  static std::vector<std::string> receiveFlagAuditEntries(const std::map<uint32_t, bool>& flags);

  // ---- Route application, receive routes and their debounced updates
  // (routing/AudioRouteApplication.cpp, routing/RouteUpdateDebounce.cpp),
  // exclusive access (routing/ExclusiveAccess.cpp) and receive patches
  // (routing/ReceivePatches.cpp).
  static constexpr std::chrono::milliseconds kRealtimeRouteUpdateDebounce{50};
  // The caches without the transmit sessions: the next update hands the
  // engine the receive side again.
  void resetLastAppliedReceiveRouteCaches();
  const AppliedRouteCaches& lastAppliedRoutes() const { return lastAppliedRoutes_; }
  // The first listed device with this ID is the virtual device.
  bool isDriverDeviceID(std::optional<uint32_t> deviceID) const;
  ReceiveBufferSettings receiveBufferSettings() const;
  ReceiveRouteTable buildReceiveRoutes() const;
  // The receive routes and buffers now, the transmit sessions kept; a full
  // update instead while the engine has had none since a reset.
  void updateReceiveRoutes();
  // The receive buffers now; a full update instead while the engine lacks
  // routes or its global latency switch differs.
  void applyReceiveBufferUpdate();
  bool realtimeAudioRouteUpdatePending() const { return realtimeAudioRouteUpdateDebounceTask_ != nullptr; }
  bool realtimeReceiveRuntimeUpdatePending() const { return realtimeReceiveRuntimeUpdateDebounceTask_ != nullptr; }
  bool pendingReceiveRuntimeNeedsRoutes() const { return pendingReceiveRuntimeNeedsRoutes_; }
  const std::optional<uint32_t>& exclusiveAccessDeviceID() const { return exclusiveAccessDeviceID_; }
  const std::optional<std::string>& exclusiveAccessDeviceName() const { return exclusiveAccessDeviceName_; }
  // 128 for a row in the list, else 0.
  int64_t receiveChannelCapacity(const std::optional<Uuid>& id) const;
  // The row's crosspoints within its capacity.
  int64_t receivePatchCount(const std::optional<Uuid>& id) const;
  // Stands in for taking hog mode, which device selection does.
  void setExclusiveAccessDeviceForTesting(std::optional<uint32_t> id, std::optional<std::string> name) {
    exclusiveAccessDeviceID_ = id;
    exclusiveAccessDeviceName_ = std::move(name);
  }
  // ---- Disconnect, route state and reconnect, connection status, the
  // watchdog (control/Disconnect.cpp, control/TransportRoute.cpp,
  // control/ConnectionStatus.cpp, control/Watchdog.cpp).
  // Rows back to unknown / "Not connected" and this cycle's learnt state
  // dropped; the peers' replay windows and this side's sequences stay.
  void resetConnectionRuntimeState(const std::string& reason, bool preserveAudio);
  void stopAllUDPMatches();
  void setStatusForEnabledConnections(ArdvexConnectionStatus status);
  void scheduleReconnect();
  void attemptReconnect(const ArdvexConnection& row);
  int64_t reconnectAttempt() const { return reconnectAttempt_; }
  bool reconnectTaskPending() const { return reconnectTask_ != nullptr; }
  bool watchdogTimerRunning() const { return watchdogTimer_ != nullptr; }
  void markSubscribedIfValidated(const Uuid& id);
  std::string connectedStatusReason(const ArdvexConnection& row) const;
  void markConnectionWarning(const Uuid& id, const std::string& reason);
  double roundTripMs(const Uuid& id) const;
  // The bound peer stream's row, else the row this machine sends that
  // stream ID on.
  std::optional<Uuid> connectionIDForStream(uint32_t streamID) const;
  bool hasConfigurationWarning(const ArdvexConnection& row) const;
  static bool isTimestampAtOrAfterCutoff(double timestamp, double cutoff) { return cutoff <= timestamp; }

  // ---- Transport events, handled by the control plane (control/).
  void handleAudioEndpointMove(uint32_t streamID, const std::string& endpointKey);
  void handleRouteChange(BridgeRoute route);
  // `departedAt`: when the request left the transport (the real monotonic
  // clock, as `arrivedAt`); none: the send time stamped on it.
  void handleLatencyProbeResponse(uint32_t streamID, double sentAt, double arrivedAt,
                                  std::optional<double> departedAt = std::nullopt);
  void handleSTUNResponse(const std::vector<uint8_t>& datagram);
  void handleHandshakeRetryNeeded(const std::string& endpointKey);
  void handleTransportStatus(const std::string& text);
  void validateRemoteEndpoint(const std::string& host, uint16_t port);
  void handleDecryptFailure(const std::string& endpointKey);
  void applyAudioDiagnostics(const engine::PCMAudioDiagnostics& diagnostics);
  void handleAudioEngineStatus(const std::string& text);
  void handleSystemWillSleep();
  void handleSystemDidWake();
  void onNetworkChangeTask();
  void installAudioDeviceListListener();
  void refreshAudioDevices();
  void applyDockVisibility();
  void refreshStartAtLoginState();
  void watchdogTick();
  void latencyProbeTick();
  void handshakeResendLoop();
  void scheduleAutoSaveTimer();
  void applyPacketMetric(const PacketMetric& metric);
  void applyPeerLevels(const wire::NativeLevelMessage& message);
  void syncTransportEncryptionKeys();
  void startUDPMatch(const ArdvexConnection& row);
  // What name matching lacks on this computer ("UDP Match server not
  // configured", "STUN servers not configured" or both); none when the
  // deployment names a matching server and at least one STUN server.
  std::optional<std::string> udpMatchMissingService() const;
  void stopUDPMatch(const ArdvexConnection& row, bool notify);
  void pruneUDPMatchCandidates(const Uuid& id, const std::string& confirmedKey);
  void updateAudioRoutes();
  void resetLastAppliedRouteCaches();
  void scheduleRealtimeAudioRouteUpdate();
  void scheduleRealtimeReceiveRuntimeUpdate(bool needsRoutes);
  void startAudioRuntime();
  void releaseExclusiveAccess();
  void stopLatencyProbing();
  void disconnectEngine(bool preserveAudio);
  std::optional<AudioLatencyBreakdown> audioLatencyBreakdown(const Uuid& id) const;
  AudioFilterSets audioFilterSets();
  // The addresses control messages of configured peers come from, sorted:
  // each enabled row's host (a name's cached addresses), learned endpoint
  // and name-matching candidates.
  std::vector<std::string> configuredPeerHosts();
  // Publishes the filter again when the peer hosts moved on without a
  // refresh (a host name's lookup answered).
  void refreshPeerHosts();

  // ---- The receive filter's sets (control/AudioFilterRefresh.cpp) and the
  // status texts of transport and engine (control/EngineAndTransportStatus.cpp).
  // The stream back when `id` names a row that is on and receives.
  std::optional<uint32_t> acceptedIncomingStreamID(uint32_t streamID, const Uuid& id) const;
  // The engine lost its device: the links stay, the audio side says why.
  void handleAudioRuntimeStopped(const std::string& text);
  // After the output device went away: when the input unit stays but no
  // longer captures, the status line and the session log say that nothing
  // is sent and why.
  void reportTransmissionStoppedWithOutput();

  // ---- For tests.
  // Stands in for the control plane's computation of the filter's sets.
  void setAudioFilterSetsForTesting(std::function<AudioFilterSets()> sets) { audioFilterSetsForTesting_ = std::move(sets); }
  // Hears the name of each operation above that was called (and did
  // nothing), with its arguments where they tell calls apart.
  void setPendingOperationProbeForTesting(std::function<void(const std::string&)> probe) {
    pendingProbe_ = std::move(probe);
  }
  std::shared_ptr<BridgeAppStateHop> threadHopForTesting() const { return hop_; }

  // ---- Endpoint validation, probe answers, audio diagnostics, endpoint
  // events, endpoint moves and coalesced metrics
  // (control/RemoteEndpointValidation.cpp, control/LatencyProbeResponse.cpp,
  // control/AudioDiagnostics.cpp, control/EndpointEvents.cpp,
  // control/AudioEndpointMoves.cpp, control/CoalescedMetrics.cpp).
  static constexpr double kLossWarningPercent = 2.0;
  static constexpr double kLossCleanPercent = 0.35;
  static constexpr int64_t kLossWarningStreakToWarn = 3;
  static constexpr int64_t kLossCleanStreakToRecover = 5;
  // Nothing when a stream's audio may move to `endpointKey`, else why not.
  std::optional<std::string> audioEndpointMoveProblem(const std::string& endpointKey, const ArdvexConnection& row);
  // Refused senders of a row's streams kept at most; a flood of ports
  // cannot grow the filter without bound.
  static constexpr size_t kRefusedAudioEndpointsPerRow = 32;

  // ---- Path validation (control/PathValidation.cpp): the row's traffic
  // follows its peer to a new endpoint only once that endpoint echoed a
  // path probe and then an authenticated control message from it echoed a
  // control timestamp sent there.
  static constexpr double kPathChallengeResendSeconds = 1.0;
  static constexpr double kPathChallengeLifetimeSeconds = 10.0;
  static constexpr size_t kPathChallengesPerRow = 4;
  static constexpr double kValidatedPathIdleSeconds = 60.0;
  static constexpr size_t kValidatedPathsPerRow = 4;
  // The row's own endpoint, or one it proved and heard from lately.
  bool isPathValidated(const ArdvexConnection& row, const std::string& endpointKey, double now) const;
  // A message that passed every gate from an endpoint not validated for the
  // row: the endpoint's challenge advanced (probe, then a control message
  // without echo, each at most once a second). True when this message
  // completes it: the endpoint is validated and the message may be applied.
  bool challengePath(const ArdvexConnection& row, const std::string& endpointKey,
                     const wire::NativeControlMessage& message);
  // The transport heard the echo of a path probe from the endpoint.
  void handleProbeAnswered(const std::string& endpointKey);
  // Grows the row's receive channel count to `channels`; true when the
  // row's saved count changed.
  bool recordReceiveChannelCount(int64_t channels, const Uuid& id, ConnectionRuntimeStats& stats);
  // The smoothed latency shown for the row, following `estimateMs`.
  double displayedAudioLatencyMs(const Uuid& id, double estimateMs);
  // Name matching's STUN requests: `completion` runs once, on the GUI
  // thread, with the mapped endpoint of the first answer that parses.
  void addPendingSTUNRequest(const PendingSTUNRequests::TransactionID& transactionID,
                             PendingSTUNRequests::Completion completion);
  // The requester gave up (its own timeout): true when it was still waiting.
  bool cancelPendingSTUNRequest(const PendingSTUNRequests::TransactionID& transactionID);
  const PendingSTUNRequests& pendingSTUNRequests() const { return pendingSTUNRequests_; }
  // STUN datagrams that reached the GUI thread.
  uint64_t stunResponsesHeard() const { return stunResponsesHeard_; }

  // ---- Exclusive access, the global latency switch, device selection,
  // device sample rates, the audio runtime start and device hot swap
  // (routing/ExclusiveAccess.cpp, routing/DeviceSelection.cpp,
  // routing/DeviceSampleRates.cpp, routing/AudioRuntimeStart.cpp,
  // routing/DeviceHotSwap.cpp).
  // The device-list entry that stands for whatever output the system uses.
  static constexpr uint32_t kSystemDefaultOutputDeviceID = 0xFFFFFFFF;
  // The field setters stay reachable beside the operations of the same name.
  using BridgeAppStateFields::setAutomaticLatencyAdjustmentEnabled;
  using BridgeAppStateFields::setOpenExclusiveAccess;
  // Takes hog mode on `device` while the switch is on (a held other device
  // is given back first); throws the hog-mode error, recording nothing.
  void acquireExclusiveAccess(const devices::CoreAudioDeviceInfo& device);
  // Called after openExclusiveAccess / automaticLatencyAdjustmentEnabled
  // changed: saved, audited and applied; only a beep while the UI is locked.
  void setOpenExclusiveAccess();
  void setAutomaticLatencyAdjustmentEnabled();
  // The pickers' choice for one side (none clears it). Never throws: every
  // failure ends in a status text.
  void selectAudioDevice(std::optional<uint32_t> deviceID, bool playback);
  // Moves the capture patches from the device with `previousUID` (any
  // device when none) onto the selected capture device.
  void retargetTransmitRoutes(const std::optional<std::string>& previousUID);
  bool isSameDeviceForBothSides() const;
  // Records a device's rate (44100, 48000 or 96000 Hz) in the side's
  // setting, both when one device serves both; true when a setting changed.
  bool adoptDeviceSampleRate(int64_t rateHz, bool playback);
  // Why the side's device cannot take its setting (it reports no rate at
  // all), or nothing.
  std::optional<std::string> sampleRateUnsupportedMessage(bool playback) const;
  // Asks the device for `requestedHz` and returns the rate it runs at
  // (the engine converts when they differ); throws PCMBridgeError when no
  // rate can be read.
  int64_t applyDeviceSampleRate(const devices::CoreAudioDeviceInfo& device, int64_t requestedHz, bool playback);
  void selectDeviceSampleRate(ConnectSampleRate rate, bool playback);
  void applySampleRateChange(const std::string& text, bool playback);
  // Stops the side of a vanished device; connections and the other side
  // keep running.
  void captureDeviceUnplugged();
  void playbackDeviceUnplugged();
  // Re-binds a side still running on a stale device ID, or engages the
  // virtual device when it is selected but not pumped.
  void rebindReturnedDevices();
  // Engages the virtual device when it is selected, not pumped and the
  // state is connected; true when it did. Called after a device refresh
  // and when the route comes up: the virtual device's daemon may publish
  // it only after the engine started without it, while still connecting,
  // and no later refresh need come.
  bool engageSelectedDriver();
  void applyEngineFedDeviceChange(const std::string& deviceName);
  const std::optional<uint32_t>& lastBoundDefaultOutputID() const { return lastBoundDefaultOutputID_; }

  // ---- The audio server (routing/AudioServerAvailability.cpp). Its devices
  // come and go through the listeners like any device; these say why, and
  // bring the audio runtime back on the chosen devices once it returns.
  void handleAudioServerAvailability(bool available, const std::string& reason);
  bool audioServerAvailable() const { return audioServerAvailable_; }
  // "Audio server unavailable: " and why.
  std::string audioServerUnavailableText() const;

  // ---- Audio device listeners, the device list refresh, following the
  // system default output and external rate changes
  // (routing/AudioDeviceListeners.cpp, routing/AudioDeviceRefresh.cpp,
  // routing/SystemDefaultOutput.cpp, routing/ExternalSampleRate.cpp).
  static constexpr std::chrono::milliseconds kDeviceRateReconcileDelay{500};
  void installDefaultOutputListener();
  // The per-device listeners brought in line with audioDevices.
  void refreshDeviceListeners();
  static bool isStaleDeviceListenerKey(const AudioDeviceListenerKey& key, const std::set<uint32_t>& deviceIDs);
  // Posts one listener event to the GUI thread; dropped once this object is
  // gone. What the listener blocks run on the listener queue.
  static void postAudioDeviceEvent(BridgeAppStateHop& hop, BridgeAppStateEvent::Kind kind, uint32_t deviceID = 0);
  bool hasAudioDeviceListListener() const { return audioDeviceListListener_.has_value(); }
  bool hasDefaultOutputListener() const { return defaultOutputListener_.has_value(); }
  const std::map<AudioDeviceListenerKey, audio::AudioPropertyListenerID>& audioDeviceDataSourceListeners() const {
    return audioDeviceDataSourceListeners_;
  }
  const std::map<AudioDeviceListenerKey, audio::AudioPropertyListenerID>& audioDeviceSampleRateListeners() const {
    return audioDeviceSampleRateListeners_;
  }
  // A refresh and one file-log line listing the devices.
  void handleAudioDeviceListChange();
  // The device to open for playback: the record itself, or for System
  // Default Output the device the system plays through now.
  std::optional<devices::CoreAudioDeviceInfo> resolvePlaybackDevice(const devices::CoreAudioDeviceInfo& device) const;
  void followSystemDefaultOutput();
  void followExternalSampleRate(uint32_t deviceID);
  // One reconcile 0.5 s after the last of a burst of calls.
  void scheduleDeviceRateReconcile();
  void deviceRateReconcileTimerFired();
  void reconcileDeviceRates();
  bool reconcileDeviceRate(std::optional<uint32_t> deviceID, bool playback);
  bool deviceRateReconcilePending() const { return deviceRateReconcileTimer_ != nullptr; }

  // ---- Receive patches and mixes, transmit patches and gains, channel
  // labels (routing/ReceivePatches.cpp, routing/TransmitPatches.cpp,
  // routing/ChannelLabels.cpp). Edits beep while the interface is locked,
  // check before they change anything, and end in a debounced update and a
  // save.
  static constexpr std::chrono::milliseconds kChannelLabelFlushDelay{350};
  int64_t receiveCrosspointsForConnection(const std::optional<Uuid>& id) const;
  bool isReceivePatched(const std::optional<Uuid>& id, int64_t receiveChannel, int64_t outputChannel) const;
  // The stored mix clamped to 0...10; 10 (unity) when there is none.
  double receiveMixValue(const std::optional<Uuid>& id, int64_t receiveChannel, int64_t outputChannel) const;
  // On, receiving, its peer's stream mapped, and in a state that is not a
  // configuration fault.
  bool isConnectionReceiving(const std::optional<Uuid>& id) const;
  std::optional<std::string> connectionName(const std::optional<Uuid>& id) const;
  void toggleReceivePatch(const std::optional<Uuid>& id, int64_t receiveChannel, int64_t outputChannel);
  void setReceiveMix(const std::optional<Uuid>& id, int64_t receiveChannel, int64_t outputChannel, double value);
  // Asks first when the row has crosspoints.
  void clearReceivePatches(const std::optional<Uuid>& id);
  void removeReceivePatches(const std::optional<Uuid>& id);
  void autoPatchReceiveOneToOne(const std::optional<Uuid>& id, int64_t firstChannel, int64_t channelCount);
  // The key of a row to edit, or nothing after telling the user to pick one.
  std::optional<std::string> receiveEditConnectionKey(const std::optional<Uuid>& id);
  bool validateReceiveChannel(int64_t receiveChannel, const std::optional<Uuid>& id);
  bool validateOutputChannel(int64_t outputChannel);
  static bool isOtherConnectionCrosspoint(const ReceiveCrosspoint& crosspoint, const std::string& connectionKey);

  // "—" or runs such as "1-3, 7, 9-10".
  std::string transmitRouteRanges(const Uuid& id) const;
  // The stored send gain, 1.0 (unity) when none is stored.
  float transmitGain(const std::optional<Uuid>& id, int64_t channel) const;
  void toggleTransmitPatch(const devices::InternalAudioEndpoint& source, const devices::InternalAudioEndpoint& destination);
  void setTransmitGain(const std::optional<Uuid>& id, int64_t channel, double gain);
  void autoPatchTransmitOneToOne(const std::optional<Uuid>& id, int64_t firstInputChannel, int64_t channelCount);
  // Asks first when the connection has patches.
  void clearTransmitPatches(const std::optional<Uuid>& id);
  void removeTransmitPatches(const std::optional<Uuid>& id);
  static bool isGainKeyOutsideRoute(const std::string& gainKey, const std::string& routeID);

  std::optional<devices::InternalAudioEndpoint> transmitLabelEndpoint(int64_t channel, const std::optional<Uuid>& id) const;
  void setTransmitChannelLabel(const std::string& text, int64_t channel, const std::optional<Uuid>& id);
  std::optional<std::string> receiveChannelLabel(int64_t channel, const std::optional<Uuid>& id) const;
  // The peer's advertised name of a channel, made safe to show.
  std::optional<std::string> peerChannelLabel(int64_t channel, const std::optional<Uuid>& id) const;
  void setReceiveChannelLabel(const std::string& text, int64_t channel, const std::optional<Uuid>& id);
  std::map<int64_t, std::string> peerChannelNames(const std::optional<Uuid>& id) const;
  int64_t countChannelNamesToReplace(const std::optional<Uuid>& id, const std::map<int64_t, std::string>& names) const;
  void applyImportedChannelNames(const std::map<int64_t, std::string>& names, const std::optional<Uuid>& id);
  // "Name from Source": the peer's names into the receive labels, confirmed.
  void importChannelNamesFromSource(const std::optional<Uuid>& id);
  // One save, and one control message to each enabled row when a transmit
  // label changed and the engine runs.
  void flushChannelLabelChanges();
  bool channelLabelFlushPending() const { return channelLabelDebounceTask_ != nullptr; }

  // ---- Configuration files, automatic backup and diagnostics export
  // (lifecycle/ConfigurationFiles.cpp, lifecycle/AutomaticBackup.cpp,
  // lifecycle/DiagnosticsExport.cpp).
  // Asks for a file and writes the configuration to it; the passwords only
  // when the user says so, never while locked.
  void exportConfiguration();
  // Asks for a file, confirms, and replaces the live configuration with it;
  // beeps and changes nothing while locked.
  void importConfiguration();
  // The backup interval and folder as the settings page sets them (refused
  // with a beep while locked).
  void selectAutoSaveInterval(AutoSaveInterval interval);
  void chooseAutoSaveFolder();
  void writeAutoSave();
  const std::optional<std::string>& lastAutoSavePath() const { return lastAutoSavePath_; }
  bool autoSaveTimerRunning() const { return autoSaveTimer_ != nullptr; }
  // A setting the user changes: a beep and nothing while locked, nothing
  // when unchanged, else set, saved and followed up.
  template <class T>
  void updateGuardedSetting(const T& value, const T& current, const std::function<void(const T&)>& set,
                            const std::function<void()>& followUp) {
    if (isUILocked()) return beep();
    if (current == value) return;
    set(value);
    saveConfiguration();
    if (followUp) followUp();
  }
  // Asks for a file and writes the diagnostics text to it.
  void exportDiagnostics();
  // The diagnostics file's text as an export now would write it.
  std::string diagnosticsText();

  // ---- Lifecycle: start at login, the taskbar entry, the broker's unit,
  // the permission preflight (lifecycle/SystemIntegration.cpp); the
  // scheduled restart (lifecycle/ScheduledRestart.cpp); the interface lock
  // and the quit question (lifecycle/InterfaceLock.cpp).
  static constexpr std::chrono::milliseconds kRestartCheckPeriod{30000};
  static constexpr double kRestartGraceSeconds = 120.0;
  static constexpr const char* kLockHandoffKey = "ardvex.restart.lockHandoffPIN";
  // Registers or removes the login item, then syncStartAtLoginStatus.
  // Beeps and changes nothing while locked.
  void setStartAtLogin(bool wanted);
  // The login item's status into startAtLogin and the status line; saves.
  void syncStartAtLoginStatus();
  // Beeps while locked; else stores, applies, saves and reports.
  void setShowInDock(bool visible);
  void bringMainWindowToFront();
  // Makes sure the broker's socket unit is enabled; reports only trouble.
  void registerDriverHelperDaemon();
  // Once per object: the microphone permission (asked while not
  // determined), then the shell's local-network probe.
  void runPermissionPreflight();
  bool hasRunPermissionPreflight() const { return hasRunPermissionPreflight_; }
  // At launch: the schedule keys, a handed-over lock, then arming.
  void restoreRestartSchedule();
  void saveRestartSchedule();
  void setRestartScheduleDay(RestartScheduleDay day);
  void setRestartHour(int64_t hour);
  void setRestartMinute(int64_t minute);
  void setRestartTime24h(bool value);
  void scheduleRestartTimer();
  void restartScheduleTick();
  void performScheduledRestart();
  const std::optional<platform::Date>& nextRestartFireDate() const { return nextRestartFireDate_; }
  bool restartScheduleTimerRunning() const { return restartScheduleTimer_ != nullptr; }
  // "yyyy-MM-dd HH:mm:ss +0000", the instant in UTC.
  static std::string restartDateText(platform::Date date);
  void lockInterface();
  void unlockInterface();
  // Asks "Quit Ardvex?"; true when the user chose "Quit".
  bool confirmQuit();
  bool holdsLockVerifier() const { return lockVerifier_.has_value(); }

  // ---- Recovery: a new local name, the probe tick and handshake resend,
  // sleep and wake, network changes (control/LocalIdentityChange.cpp,
  // control/LatencyProbeTick.cpp, control/SleepAndWake.cpp,
  // control/NetworkChangeHandling.cpp).
  static constexpr std::chrono::milliseconds kLocalNameApplyDelay{400};
  static constexpr std::chrono::milliseconds kHandshakeResendInterval{750};
  static constexpr int kHandshakeResendPasses = 3;
  static constexpr std::chrono::milliseconds kNetworkChangeDebounce{500};
  static constexpr double kOutstandingTimestampWindowSeconds = 5.0;
  static constexpr double kUnansweredProbeAgeSeconds = 1.0;
  static constexpr size_t kUnansweredProbesBeforeRestart = 5;
  static constexpr double kFullRematchIntervalSeconds = 15.0;
  // Cleans and applies the local name; during a session every enabled row
  // is re-validated under the new identity.
  void applyLocalIdentityChange();
  // The same 0.4 s after the last of a burst of edits.
  void scheduleLocalIdentityChange();
  // A committed edit: the pending delayed application cancelled, then
  // applied at once. A name with a line break is refused with an alert
  // (EntryRefusal.h), and the name in effect comes back.
  void applyLocalIdentityChangeNow();
  bool localIdentityChangePending() const { return localNameDebounceTask_ != nullptr; }
  // Forgets the times older than 5.0 s before `now`.
  void pruneOutstandingTimestamps(std::map<Uuid, std::set<double>>& timestamps, double now);
  void sendLinkProbes();
  // At most one full re-match of a row per 15 s; true records `now`.
  bool shouldStartFullRematch(const ArdvexConnection& row, double now);
  static bool isOlderThanInterval(double timestamp, double now, double interval) {
    return interval <= now - timestamp;
  }
  void cancelReconnect();
  bool isSystemAsleep() const { return isSystemAsleep_; }
  void handleNetworkChange();
  bool networkChangePending() const { return networkChangeDebounceTask_ != nullptr; }
  // The local address this machine would send from towards a numeric host
  // (the platform seam, else the system's routing).
  std::optional<std::string> localAddressForPeer(const std::string& host, uint16_t port) const;

  // ---- Name matching and the port check (matching/UDPMatchSessions.cpp,
  // matching/ReflexiveEndpointDiscovery.cpp, matching/MatchedPeerRouting.cpp,
  // matching/PortForwardingTest.cpp).
  static constexpr std::chrono::milliseconds kUDPMatchPollInterval{1000};
  static constexpr int kSTUNDiscoveryRounds = 4;
  static constexpr std::chrono::milliseconds kSTUNRequestTimeout{1500};
  static constexpr size_t kMaxUDPMatchRouteCandidates = 8;
  using STUNEndpoints = std::vector<transport::ArdvexSTUN::MappedEndpoint>;
  // The service's address for `path` ("/udp-match/..."), or nothing when
  // none is configured or it does not parse.
  std::optional<std::string> udpMatchURL(const std::string& path) const;
  void stopUDPMatch(const Uuid& id, bool notify);
  void reportSTUNDiscoveryFailure(const Uuid& id, const std::string& peerName);
  void reportUDPMatchFailure(const Uuid& id, const std::string& description);
  void routeUDPMatchPeer(const UDPMatchPeer& peer, const Uuid& id);
  // Asks the STUN servers for this machine's public endpoint over the
  // transport's socket; `done` runs once on the GUI thread with at most one
  // endpoint per family, never after this object is gone. `cancelled` is
  // asked before each request.
  void discoverReflexiveEndpoints(int rounds, std::chrono::milliseconds perServerTimeout,
                                  std::function<bool()> cancelled, std::function<void(STUNEndpoints)> done);
  // "Check Port Status": returns at once, the outcome comes as an alert.
  void testPortForwarding(uint16_t port);
  void reportPortCheckResult(const PortCheckResponse& response, uint16_t port, const std::string& interfaceLabel);
  void reportPortCheckFailure(const std::string& description);
  // A connect cycle is about to bind `port`: a port test's probe transport
  // there gives it up first.
  void releaseProbeTransportsOnPort(uint16_t port);
  // GUI thread: applies what the engine and transport posted so far. An
  // answer that came over another socket calls it first, so what happened
  // before the answer is not applied after it.
  void applyPostedEngineEvents();
  const UDPMatchState& udpMatchState() const { return udpMatch_; }
  UDPMatchState& udpMatchState() { return udpMatch_; }
  platform::HttpClient& httpClient();
  // The control plane resolver's answer for `host`, nothing while its
  // lookup (started now when needed) runs.
  std::optional<std::set<std::string>> hostAddressResolverAnswer(const std::string& host);
  std::weak_ptr<const int> aliveToken() const { return alive_; }
  const std::map<Uuid, double>& lastFullRematchTimes() const { return lastFullRematchAtByConnectionID_; }

 private:
  UDPMatchState udpMatch_;

 private:
  void assertGuiThread() const;
  void pending(const std::string& operation) const;

  // Runs `use` on a view of the live settings, the snapshot's without its
  // copies, and returns what it returns (BridgeAppStateConfiguration.cpp).
  template <class Use>
  auto withConfigurationView(Use&& use) const;

  // Construction steps (BridgeAppState.cpp).
  ConfigurationLoadOutcome loadConfiguration();
  void completeFirstRun(ConfigurationLoadOutcome outcome);
  void logStartup();
  void installTransportCallbacks();
  void installEngineCallbacks();
  void startNetworkChangeMonitor();

  // Events (BridgeAppStateWiring.cpp).
  void handleThreadEvent(const BridgeAppStateEvent& event);
  void reportStorageFailure(const std::string& text);

  // Rows.
  std::optional<size_t> indexOfConnection(const Uuid& id) const;
  void clearLiveFigures(const Uuid& id);
  // The selected row's receive meters, latency and rate back to nothing.
  void clearSelectedReceiveMirrors(const Uuid& id);
  void replaceConnection(size_t index, ArdvexConnection row);
  // The row's status becomes `enabledStatus` (unknown when disabled) with
  // `reason`; nothing without such a row.
  void markConnection(const Uuid& id, ArdvexConnectionStatus enabledStatus, const std::string& reason);

  // Control plane helpers.
  void startupDelayCountdown(int64_t remaining);
  void blockConnectionStart();
  // Stops the audio engine; a failure is logged (its threads are gone either way).
  void stopAudioEngine();
  void failConnectEngine(const std::exception& error, bool audioKept);
  void startConnectionInitiators(uint16_t port);
  // A refusal before the message is authenticated: it reports, and sets the
  // row's status while its two-way control is not confirmed; it never
  // purges or rebuilds (a forged datagram must not tear a live row down).
  void reportUnauthenticatedRefusal(std::optional<size_t> index, const std::string& reason,
                                    const std::string& statusText, const std::string& logLine,
                                    const std::optional<std::string>& source = std::nullopt);
  // The row's run of refusals ends: its line with the count, when there was
  // more than the one that began it.
  void endRefusalRun(const Uuid& id);
  void reportEndedRefusalRun(const RefusalRuns::Run& run);
  // Gates 1-10; the row index when the message got past the replay gate.
  bool runControlGates(const wire::NativeControlMessage& message, const std::optional<std::string>& endpointKey);
  void acceptControlMessage(size_t index, const wire::NativeControlMessage& message, const std::string& endpointKey);
  // The message's stream is bound to another row: refused, and logged.
  bool refusesStreamClaim(const ArdvexConnection& row, const wire::NativeControlMessage& message,
                          const std::optional<std::string>& endpointKey);
  void sendPathHandshake(const ArdvexConnection& row, PathChallenge& challenge, double now);
  void storeRow(size_t index, ArdvexConnection row);
  void beep();

  // Declared first, released last: everything below may use it.
  BridgeAppStatePlatform platform_;

  // Owned components. The teardown order is the destructor's, not this one.
  devices::InternalRoutingEngine bridgeRouting_;
  std::shared_ptr<transport::NativeDirectTransport> transport_;
  std::shared_ptr<devices::HALAudioEngine> engine_;
  std::unique_ptr<transport::NetworkChangeMonitor> networkChangeMonitor_;
  std::unique_ptr<platform::DispatchQueue> audioDeviceListenerQueue_;
  std::shared_ptr<AudioFilterPublisher> audioFilterPublisher_;
  std::shared_ptr<PacketMetricCoalescer> packetMetricCoalescer_;
  std::shared_ptr<LevelMessageCoalescer> levelMessageCoalescer_;
  std::shared_ptr<LocalMeterCoalescer> localMeterCoalescer_;
  std::shared_ptr<BridgeAppStateHop> hop_;
  // Expires with this object; callbacks that run while it lives check it.
  std::shared_ptr<const int> alive_;

  ConfigurationStorage storage_;
  ConnectionPasswords passwords_;
  ConfigurationLoadOutcome loadOutcome_ = ConfigurationLoadOutcome::notFound;

  // Timers and observers.
  std::unique_ptr<platform::Scheduler::Timer> watchdogTimer_;
  std::unique_ptr<platform::Scheduler::Timer> metricsCoalesceTimer_;
  std::unique_ptr<platform::Scheduler::Timer> configurationSaveDebounce_;
  std::unique_ptr<platform::Scheduler::Timer> secretRetry_;
  std::chrono::milliseconds secretRetryDelay_ = kSecretRetryDelay;
  std::unique_ptr<platform::Scheduler::Timer> transmitCadenceRampTimer_;
  std::unique_ptr<platform::SleepWatcher> sleepWatcher_;

  // Private state of the configuration.
  std::optional<std::string> lastAppliedLocalNameIdentity_;
  std::optional<std::string> preferredInputDeviceUID_;
  std::optional<std::string> preferredOutputDeviceUID_;

  ConnectionRuntimeTables tables_;

  // The control plane's own state.
  std::optional<platform::X25519PrivateKey> sessionPrivateKey_;
  std::optional<std::vector<uint8_t>> sessionPublicKeyData_;
  std::optional<std::vector<uint8_t>> sessionHandshakeNonce_;
  std::optional<uint16_t> activeMediaListenPort_;
  // The port a start that failed tried (none when the text was no port):
  // another port typed afterwards is the fix the failure asked for.
  std::optional<uint16_t> failedStartListenPort_;
  std::unique_ptr<platform::Scheduler::Timer> startupDelayTask_;
  std::unique_ptr<platform::Scheduler::Timer> reconnectTask_;
  std::unique_ptr<platform::Scheduler::Timer> latencyProbeTimer_;
  std::unique_ptr<platform::Scheduler::Timer> handshakeTask_;
  int64_t reconnectAttempt_ = 0;
  // A cache behind const lookups.
  mutable std::vector<LocalIPv4Network> cachedLocalIPv4Networks_;
  mutable double cachedLocalIPv4NetworksAt_ = -1.0;
  mutable size_t localNetworkEnumerations_ = 0;
  std::unique_ptr<HostAddressResolver> hostResolver_;
  RefusalLogThrottle refusalLog_;
  RefusalRuns refusalRuns_;
  // When this object was made (monotonic seconds): every control timestamp
  // this run sends is later, and a peer's echo of an earlier one was made
  // before this run began.
  double startedAtSeconds_ = 0;
  // Refusals of messages aimed at a connected row: one line per source and
  // reason every SourceLogThrottle::kPeriodSeconds.
  SourceLogThrottle sourceLog_;

  // Route application.
  AppliedRouteCaches lastAppliedRoutes_;
  // Only suppresses a repeated audit record; no reset clears it.
  std::optional<std::vector<std::string>> lastEmittedAudioRoutesAuditDetails_;
  std::unique_ptr<platform::Scheduler::Timer> realtimeAudioRouteUpdateDebounceTask_;
  std::unique_ptr<platform::Scheduler::Timer> realtimeReceiveRuntimeUpdateDebounceTask_;
  bool pendingReceiveRuntimeNeedsRoutes_ = false;
  std::optional<uint32_t> exclusiveAccessDeviceID_;
  std::optional<std::string> exclusiveAccessDeviceName_;
  void cancelRealtimeRouteUpdates();
  void flushRealtimeAudioRouteUpdate();
  void flushRealtimeReceiveRuntimeUpdate();

  std::function<AudioFilterSets()> audioFilterSetsForTesting_;
  std::function<void(const std::string&)> pendingProbe_;
  // The peer hosts of the last published filter: the watchdog tick
  // publishes again when a host name's answer changed them.
  std::vector<std::string> publishedPeerHosts_;
  // advertisedLocalAddresses() until the rows, the interface list or the
  // pinned interface change, or the network does: an empty local name asks
  // for it on every control message.
  mutable std::optional<std::vector<std::string>> advertisedLocalAddressesCache_;
  mutable std::set<uint32_t> advertisedLocalAddressesPeers_;  // the rows' peers it was made for

  // ---- Endpoint events and coalesced metrics.
  PendingSTUNRequests pendingSTUNRequests_;
  uint64_t stunResponsesHeard_ = 0;

  // Exclusive access, device selection and the audio runtime.
  // The real device a System Default Output selection was last opened on.
  std::optional<uint32_t> lastBoundDefaultOutputID_;
  // Drops the local levels waiting for the metrics tick and shows 128 zeros.
  void clearLocalMeters();

  // ---- Audio device listeners and what follows the devices. A stored ID
  // means the registration was accepted.
  std::optional<audio::AudioPropertyListenerID> audioDeviceListListener_;
  std::optional<audio::AudioPropertyListenerID> defaultOutputListener_;
  std::map<AudioDeviceListenerKey, audio::AudioPropertyListenerID> audioDeviceDataSourceListeners_;
  std::map<AudioDeviceListenerKey, audio::AudioPropertyListenerID> audioDeviceSampleRateListeners_;
  std::unique_ptr<platform::Scheduler::Timer> deviceRateReconcileTimer_;
  // Every registration above removed; the destructor's, before the queue goes.
  void removeAudioDeviceListeners();

  // ---- The audio server. Its observer posts to the hop; its availability
  // as this object last heard it.
  void watchAudioServer();
  // After a device refresh: once the server is back, the audio runtime is
  // rebuilt where it does not run on the chosen devices that are listed.
  void resumeAudioAfterServerReturn();
  bool engineRunsOnSelectedDevices() const;
  bool audioServerAvailable_ = true;
  std::string audioServerUnavailableReason_;
  // Set while the server is away (or was at launch); cleared once every
  // chosen device runs again.
  bool audioResumePendingOnServer_ = false;

  // A refused edit: the status line, the session log and a modal alert.
  void reportWithAlert(const std::string& title, const std::string& text);

  // ---- Receive patches and mixes, transmit patches and gains, channel
  // labels.
  void scheduleChannelLabelFlush(bool resend);
  std::unique_ptr<platform::Scheduler::Timer> channelLabelDebounceTask_;
  bool pendingChannelLabelControlSend_ = false;

  // ---- Configuration files and automatic backup.
  std::unique_ptr<platform::Scheduler::Timer> autoSaveTimer_;
  std::optional<std::string> lastAutoSavePath_;

  // ---- Lifecycle.
  // The wall clock as a calendar instant (the scheduler's, so tests set it).
  platform::Date wallClockDate() const;
  std::optional<platform::Date> nextRestartDateAfterNow() const;
  void failScheduledRestart(const std::string& reason, bool engineStopped);
  // A lock or unlock prompt with a fresh pair of PIN fields; the typed
  // texts when the first button was chosen.
  std::optional<std::pair<std::string, std::string>> promptForPIN(const std::string& title, const std::string& text,
                                                                  const std::string& button);
  void reportDriverHelperPending();
  bool hasRunPermissionPreflight_ = false;
  bool noTrayLogged_ = false;
  std::unique_ptr<platform::Scheduler::Timer> restartScheduleTimer_;
  std::optional<platform::Date> nextRestartFireDate_;
  // The lock's PIN verifier (never the PIN); none while unlocked.
  std::optional<std::string> lockVerifier_;
  UnlockBackoff unlockBackoff_;

  // ---- Recovery: a new local name, the probe tick and handshake resend,
  // sleep and wake, network changes.
  void cleanLocalName();
  void scheduleHandshakeResendPass(int pass);
  void resendHandshakeToUnansweredRows();
  bool everyActivePeerStillRoutable() const;
  std::unique_ptr<platform::Scheduler::Timer> localNameDebounceTask_;
  std::unique_ptr<platform::Scheduler::Timer> networkChangeDebounceTask_;
  std::map<Uuid, double> lastFullRematchAtByConnectionID_;
  bool isSystemAsleep_ = false;
};

}  // namespace ardvex::app
