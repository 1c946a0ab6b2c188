// Construction, teardown, the session log, timers and observers of the
// state object.

#include "ArdvexApp/state/BridgeAppState.h"

#include <cassert>
#include <stdexcept>

#include <QThread>

#include "ArdvexApp/state/model/PeerText.h"
#include "ArdvexApp/state/model/PortText.h"
#include "platform/network/NetlinkPathMonitor.h"
#include "platform/scheduler/QtScheduler.h"
#include "platform/session/UserServiceManager.h"

namespace ardvex::app {
namespace {

// The seams a caller left empty get the real machine's; the stores and the
// identity are never guessed.
BridgeAppStatePlatform withDefaults(BridgeAppStatePlatform p) {
  if (!p.settings || !p.secrets || !p.identity) {
    throw std::invalid_argument("BridgeAppState needs its settings, secret store and identity");
  }
  if (!p.log) p.log = std::shared_ptr<FileLogger>(std::shared_ptr<FileLogger>(), &FileLogger::shared());
  if (!p.systemLog) p.systemLog = platform::SystemLog::sink();
  if (!p.scheduler) p.scheduler = std::make_shared<platform::QtScheduler>();
  if (!p.ui) p.ui = std::make_shared<platform::FakeUiServices>();
  if (!p.interfaces) p.interfaces = std::make_shared<platform::LinuxInterfaceAddressSource>();
  if (!p.microphone) p.microphone = std::make_shared<platform::LinuxCaptureAuthorization>("/.flatpak-info", false);
  if (!p.engine.logger) p.engine.logger = p.log.get();
  if (!p.loginItem) p.loginItem = std::make_shared<platform::FakeServiceRegistration>();
  if (!p.brokerService) p.brokerService = std::make_shared<platform::UserServiceManager>(p.sessionBus, "ardvex-broker.socket");
  if (!p.relauncher) p.relauncher = std::make_shared<platform::Relauncher>(platform::Relauncher::currentArguments());
  if (!p.makeCalendar) p.makeCalendar = [] { return platform::makeSystemCalendar(); };
  if (!p.portCheckBackendURL) p.portCheckBackendURL = std::string(builtInPortCheckBackendURL());
  return p;
}

std::unique_ptr<transport::NetworkChangeMonitor> makeMonitor(const BridgeAppStatePlatform& p) {
  if (p.makeNetworkChangeMonitor) return p.makeNetworkChangeMonitor();
  return std::make_unique<transport::NetworkChangeMonitor>(std::make_unique<platform::NetlinkPathMonitor>(),
                                                           &transport::NetworkChangeMonitor::readIPv4Addresses, *p.log);
}

}  // namespace

BridgeAppState::BridgeAppState(BridgeAppStatePlatform platform)
    : platform_(withDefaults(std::move(platform))),
      bridgeRouting_(
          [log = platform_.log](std::string_view line) { log->log(escapedUnsafeCharacters(line), "Routing"); }),
      transport_(std::make_shared<transport::NativeDirectTransport>(platform_.transport)),
      engine_(devices::HALAudioEngine::create(platform_.engine)),
      networkChangeMonitor_(makeMonitor(platform_)),
      audioDeviceListenerQueue_(std::make_unique<platform::DispatchQueue>("Ardvex.App.AudioDevices")),
      audioFilterPublisher_(std::make_shared<AudioFilterPublisher>()),
      packetMetricCoalescer_(std::make_shared<PacketMetricCoalescer>()),
      levelMessageCoalescer_(std::make_shared<LevelMessageCoalescer>()),
      localMeterCoalescer_(std::make_shared<LocalMeterCoalescer>()),
      hop_(std::make_shared<BridgeAppStateHop>()),
      alive_(std::make_shared<const int>(0)),
      storage_(*platform_.settings, platform_.settingsFolder, [this](const std::string& line) { logStatus(line); },
               [this] { return platform_.scheduler->wallClockNow(); }),
      passwords_(*platform_.secrets) {
  startedAtSeconds_ = monotonicSeconds();
  hostResolver_ = std::make_unique<HostAddressResolver>(platform_.resolveHost);
  // What the advertised addresses are made of (the network's own changes
  // come through the hop). Of the rows only their numeric peers count: a
  // row's status changing on every refused message changes none.
  for (auto signal : {&BridgeAppStateFields::networkInterfacesChanged,
                      &BridgeAppStateFields::selectedNetworkInterfaceIDChanged}) {
    QObject::connect(this, signal, this, [this] { forgetAdvertisedLocalAddresses(); });
  }
  QObject::connect(this, &BridgeAppStateFields::connectionsChanged, this, [this] {
    if (advertisedLocalAddressesCache_ && activePeerIPv4Addresses() != advertisedLocalAddressesPeers_) {
      forgetAdvertisedLocalAddresses();
    }
  });
  hop_->setKindLimit(BridgeAppStateEvent::controlMessage, kControlMessageSlots);
  hop_->setKindLimit(BridgeAppStateEvent::strangerControlMessage, kControlMessageSlots);
  hop_->setKindLimit(BridgeAppStateEvent::stunResponse, kSTUNResponseSlots);
  hop_->attach({[this](const BridgeAppStateEvent& event) { handleThreadEvent(event); },
                [this] { handleRouteChange(transport_->lastReportedRoute()); },
                [this](const TransportMetricsMark& metrics) {
                  if (metrics) applyTransportMetrics(*metrics);
                },
                [this](const std::string& line) { logStatus(line); },
                [this] { return platform_.scheduler->now(); }});
  // Stores report background failures on their own threads.
  auto failure = [hop = hop_](const std::string& text) {
    BridgeAppStateEvent event;
    event.k = BridgeAppStateEvent::storageFailure;
    event.text = std::make_shared<const std::string>(text);
    hop->post(event);
  };
  platform_.settings->setSaveFailureHandler(failure);
  // A secret the store refused is kept (FallbackSecretStore) and written
  // again after a while; the failure says so.
  platform_.secrets->setFailureHandler([hop = hop_](const std::string& text) {
    BridgeAppStateEvent event;
    event.k = BridgeAppStateEvent::secretStoreFailure;
    event.text = std::make_shared<const std::string>(text);
    hop->post(event);
  });

  // The deployment's address until a configuration names its own.
  setPortCheckBackendURL(*platform_.portCheckBackendURL);
  loadOutcome_ = loadConfiguration();
  logStartup();
  startMetricsCoalesceTimer();
  installTransportCallbacks();
  installEngineCallbacks();
  installSleepWakeObservers();
  installAudioDeviceListListener();
  watchAudioServer();
  refreshNetworkInterfaces();
  startNetworkChangeMonitor();
  refreshAudioDevices();
  completeFirstRun(loadOutcome_);
  applyDockVisibility();
  refreshStartAtLoginState();
  scheduleOneSecondTimer(watchdogTimer_, &BridgeAppState::watchdogTick);
}

BridgeAppState::~BridgeAppState() {
  if (platform_.audioServer) platform_.audioServer->setObserver({});
  flushStorage();
  platform_.settings->setSaveFailureHandler({});
  platform_.secrets->setFailureHandler({});
  // From here on nothing from another thread reaches this object: posts are
  // dropped, the monitor's handler has run its last.
  hop_->detach();
  removeAudioDeviceListeners();
  deviceRateReconcileTimer_.reset();
  networkChangeMonitor_->stop();
  sleepWatcher_.reset();
  watchdogTimer_.reset();
  metricsCoalesceTimer_.reset();
  configurationSaveDebounce_.reset();
  secretRetry_.reset();
  transmitCadenceRampTimer_.reset();
  startupDelayTask_.reset();
  reconnectTask_.reset();
  latencyProbeTimer_.reset();
  handshakeTask_.reset();
  // Name matching's sessions and port tests hold timers and probe
  // transports: gone before the scheduler and the transport. A request still
  // in flight finds this object gone.
  alive_.reset();
  udpMatch_ = UDPMatchState{};

  // Members would go in reverse order: the coalescers, the publisher and the
  // engine while the transport's receive thread still calls them. So: the
  // engine stops first (its threads joined; they call the transport), then
  // the transport goes (its queue and receive thread joined; they call the
  // engine, the filter and the coalescers), then the engine's callbacks.
  stopAudioEngine();
  transport_.reset();
  engine_->setOnStatus({});
  engine_->setOnLocalLevels({});
  engine_->setSendPacket({});
  engine_->setSendPreparedAudio({});
  engine_->compatibility().sendPreparedAudioBatch = {};
  engine_->compatibility().sendPreparedAudioAndLevels = {};
  engine_->setSendLevels({});
  engine_->setSendNACK({});
  engine_->setOnDiagnostics({});
  audioFilterPublisher_->releaseRetired();
}

void BridgeAppState::assertGuiThread() const { assert(QThread::currentThread() == thread()); }

void BridgeAppState::pending(const std::string& operation) const {
  if (pendingProbe_) pendingProbe_(operation);
}

// ---- Construction steps.

void BridgeAppState::logStartup() {
  std::string key = "(unavailable)";
  try {
    key = wire::ArdvexIdentity::shortPublicKeyText(platform_.identity->loadOrCreatePrivateKey().publicKey());
  } catch (const std::exception& e) {
    // Only a failing random generator gets here; the launch goes on without
    // an identity, and the handshake will say so.
    logStatus(std::string("Device identity unavailable: ") + e.what());
  }
  platform_.log->log("Ardvex launching, identity pubkey=" + key, "Bridge");
  const std::string port = udpListenPort().empty() ? std::string(kDefaultPortText) + " (default)" : udpListenPort();
  // Stored values as they are: escaped, so that a line break in a name
  // stored before it was refused cannot forge a line of the log.
  platform_.log->log(escapedUnsafeCharacters("localName='" + localName() + "' udpPort='" + port + "' direct-udp-only"),
                     "Bridge");
}

void BridgeAppState::startNetworkChangeMonitor() {
  networkChangeMonitor_->start([hop = hop_] {
    BridgeAppStateEvent event;
    event.k = BridgeAppStateEvent::networkChanged;
    hop->post(event);
  });
}

// ---- Session log.

// Every line through here is one line as written: a control, bidirectional
// control or separator that a peer's or a service's text carried into it
// (wherever that text was put together) is written out escaped.
void BridgeAppState::logStatus(const std::string& text) { platform_.log->log(escapedUnsafeCharacters(text), "Bridge"); }

// ---- Timers and observers.

void BridgeAppState::startMetricsCoalesceTimer() {
  metricsCoalesceTimer_ = platform_.scheduler->repeating(kMetricsPeriod, [this] { applyCoalescedMetrics(); });
}

void BridgeAppState::scheduleOneSecondTimer(std::unique_ptr<platform::Scheduler::Timer>& field,
                                            void (BridgeAppState::*handler)()) {
  field.reset();
  field = platform_.scheduler->repeating(kWatchdogPeriod, [this, handler] { (this->*handler)(); });
}

void BridgeAppState::installSleepWakeObservers() {
  // A notice that outlives this object finds it gone and does nothing.
  auto onChange = [this, alive = std::weak_ptr<const int>(alive_)](bool goingToSleep) {
    if (!alive.lock()) return;
    if (goingToSleep) {
      handleSystemWillSleep();
    } else {
      handleSystemDidWake();
    }
  };
  if (platform_.watchSleep) {
    platform_.watchSleep(std::move(onChange));
    return;
  }
  sleepWatcher_ = std::make_unique<platform::SleepWatcher>(platform_.systemBus, std::move(onChange),
                                                           [this](const std::string& line) { logStatus(line); });
}

// ---- Small lookups.

std::string BridgeAppState::connectionRouteID(const std::optional<Uuid>& id) {
  return "connection-connect-" + (id ? id->uuidString() : std::string("default"));
}

double BridgeAppState::monotonicSeconds() const {
  return std::chrono::duration<double>(platform_.scheduler->now().time_since_epoch()).count();
}

bool BridgeAppState::isRunning() const {
  return connectionState() == ConnectionState::connecting || connectionState() == ConnectionState::connected;
}

}  // namespace ardvex::app
