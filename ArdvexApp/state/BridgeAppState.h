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
#include "ArdvexApp/state/model/AudioLatencyBreakdown.h"
#include "ArdvexCore/devices/InternalRoutingEngine.h"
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
// (BridgeAppStateNetwork.cpp), and the operations still to come
// (BridgeAppStatePending.cpp).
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

  // ---- The connection list (BridgeAppStateConnections.cpp).
  void addConnection();
  // Asks, then removes the selected row.
  void removeSelectedConnection();
  void deleteSelectedConnection();
  void forgetRemovedConnection(const Uuid& id);
  std::optional<ArdvexConnection> selectedConnection() const;
  // Mirrors a row's labels, meters, rate and latency into the top-level
  // fields.
  void publishSelectedConnectionState(const ArdvexConnection& row);
  // A keystroke's edit: stored, issues refreshed; no save, no runtime effect.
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

  // ---- Operations of the control plane, audio and routing control, name
  // matching and the lifecycle services that the code here calls. They do
  // nothing yet (BridgeAppStatePending.cpp); their own work fills them in.
  void handleAudioEndpointMove(uint32_t streamID, const std::string& endpointKey);
  void handleRouteChange(BridgeRoute route);
  void handleControlMessage(const wire::NativeControlMessage& message, const std::optional<std::string>& endpointKey);
  void handleLatencyProbeResponse(uint32_t streamID, double probeValue, double arrivalSeconds);
  void handleSTUNResponse(const std::vector<uint8_t>& datagram);
  void handleHandshakeRetryNeeded(const std::string& endpointKey);
  void handleTransportStatus(const std::string& text);
  void applyTransportMetrics(const transport::NativeTransportMetrics& metrics);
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
  void scheduleAutoSaveTimer();
  void applyPacketMetric(const PacketMetric& metric);
  void applyPeerLevels(const wire::NativeLevelMessage& message);
  void syncTransportEncryptionKeys();
  void sendControlMessage(const ArdvexConnection& row, double nowSeconds, bool disconnect);
  void broadcastControlMessage();
  void startUDPMatch(const ArdvexConnection& row);
  void stopUDPMatch(const ArdvexConnection& row, bool notify);
  void updateAudioRoutes();
  void scheduleRealtimeReceiveRuntimeUpdate(bool needsRoutes);
  std::optional<std::string> selfConnectionIssue(const ArdvexConnection& row) const;
  std::optional<std::string> directEndpointConfigIssue(const ArdvexConnection& row) const;
  std::optional<AudioLatencyBreakdown> audioLatencyBreakdown(const Uuid& id) const;
  AudioFilterSets audioFilterSets() const;

  // ---- For tests.
  // Stands in for the control plane's computation of the filter's sets.
  void setAudioFilterSetsForTesting(std::function<AudioFilterSets()> sets) { audioFilterSetsForTesting_ = std::move(sets); }
  // Hears the name of each operation above that was called (and did
  // nothing), with its arguments where they tell calls apart.
  void setPendingOperationProbeForTesting(std::function<void(const std::string&)> probe) {
    pendingProbe_ = std::move(probe);
  }
  std::shared_ptr<BridgeAppStateHop> threadHopForTesting() const { return hop_; }

 private:
  void assertGuiThread() const;
  void pending(const std::string& operation) const;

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
  std::unique_ptr<platform::Scheduler::Timer> transmitCadenceRampTimer_;
  std::unique_ptr<platform::SleepWatcher> sleepWatcher_;

  // Private state of the configuration.
  std::optional<std::string> lastAppliedLocalNameIdentity_;
  std::optional<std::string> preferredInputDeviceUID_;
  std::optional<std::string> preferredOutputDeviceUID_;

  ConnectionRuntimeTables tables_;

  std::function<AudioFilterSets()> audioFilterSetsForTesting_;
  std::function<void(const std::string&)> pendingProbe_;
};

}  // namespace ardvex::app
