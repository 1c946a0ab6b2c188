#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <QDBusConnection>

#include "ArdvexApp/state/NetworkInterfaceScanner.h"
#include "ArdvexApp/state/control/HostAddressResolver.h"
#include "ArdvexCore/devices/HALAudioEngine.h"
#include "ArdvexCore/policies/FileLogger.h"
#include "ArdvexCore/transport/NativeDirectTransport.h"
#include "ArdvexCore/transport/NetworkChangeMonitor.h"
#include "ArdvexCore/wire/ArdvexIdentity.h"
#include "platform/audio/AudioServerConnection.h"
#include "platform/calendar/Calendar.h"
#include "platform/desktop/UiServices.h"
#include "platform/http/HttpClient.h"
#include "platform/network/InterfaceAddressSource.h"
#include "platform/permissions/CaptureAuthorization.h"
#include "platform/scheduler/Scheduler.h"
#include "platform/secrets/SecretStore.h"
#include "platform/session/Relauncher.h"
#include "platform/session/ServiceRegistration.h"
#include "platform/settings/SettingsStore.h"
#include "platform/systemlog/SystemLog.h"

namespace ardvex::app {

// Everything the state object takes from the machine: folders, stores,
// identity, logs, clocks, buses and the seams of the desktop and the
// network. The process defaults are the real ones; tests build their own, so
// that several state objects live in one process, each with its own folders,
// identity and stores. Nothing below the state object reads the
// environment for these: processDefaults() does, once.
struct BridgeAppStatePlatform {
  // settings.json, secrets.json and kept unreadable configurations.
  std::filesystem::path settingsFolder;
  // identity.bin.
  std::filesystem::path dataFolder;

  std::shared_ptr<platform::SettingsStore> settings;
  std::shared_ptr<platform::SecretStore> secrets;
  std::shared_ptr<wire::ArdvexIdentity> identity;
  // The session log.
  std::shared_ptr<FileLogger> log;
  // Lines for the system log (runtime audit records).
  platform::SystemLog::Sink systemLog;
  std::shared_ptr<platform::Scheduler> scheduler;
  std::shared_ptr<platform::UiServices> ui;
  std::shared_ptr<const platform::InterfaceAddressSource> interfaces;
  // The name of the network service on an interface; empty: NetworkManager
  // over `systemBus`.
  NetworkInterfaceScanner::ServiceNameLookup serviceNames;
  // Host name lookups of the control plane (run on their own worker).
  // Empty: the system resolver.
  HostAddressResolver::Lookup resolveHost;
  std::shared_ptr<platform::CaptureAuthorization> microphone;
  // Made with connectToBus, never sessionBus()/systemBus(), whose one
  // connection per process a test could not point elsewhere. A bus that is
  // not connected means none.
  QDBusConnection sessionBus{QString()};
  QDBusConnection systemBus{QString()};

  transport::NativeDirectTransportOptions transport;
  devices::HALAudioEngine::Options engine;
  // The audio server the devices come from, followed while the program
  // runs (unavailable: said on the status line and in the session log; back:
  // the audio runtime restarted on the chosen devices). Empty: no server to
  // follow, the devices are whatever the device registry holds.
  std::shared_ptr<audio::AudioServerConnection> audioServer;
  // Empty: the rtnetlink monitor, logging to `log`.
  std::function<std::unique_ptr<transport::NetworkChangeMonitor>()> makeNetworkChangeMonitor;
  // The local address the system would send from towards a numeric host
  // and port, nothing without a route. Empty: the system's routing
  // (NativeDirectTransport::localAddressForPeer).
  std::function<std::optional<std::string>(const std::string& host, uint16_t port)> localAddressForPeer;
  // Hands the state its sleep and wake handler (true: about to sleep);
  // called on the GUI thread and delivering there. Empty: logind's
  // PrepareForSleep on `systemBus` (a platform::SleepWatcher).
  std::function<void(std::function<void(bool goingToSleep)>)> watchSleep;

  // How long the load waits for the rows' passwords (room for an unlock
  // prompt) and the flush for pending secret writes.
  std::chrono::milliseconds passwordLoadTimeout{std::chrono::seconds(30)};
  std::chrono::milliseconds secretFlushTimeout{std::chrono::seconds(5)};

  // ---- Lifecycle services: login item, broker unit, relauncher, the
  // calendar of the restart schedule and the cost of a PIN hash.
  // Empty: a stand-in that only follows what it is asked (processDefaults
  // gives the autostart file), so a test never writes the user's.
  std::shared_ptr<platform::LoginItemRegistration> loginItem;
  // Empty: the systemd user manager on `sessionBus`, unit "ardvex-broker.socket".
  std::shared_ptr<platform::ServiceRegistration> brokerService;
  // Empty: this process's program and arguments as the kernel keeps them.
  std::shared_ptr<platform::Relauncher> relauncher;
  // Empty: the host's zone, looked up afresh for each search.
  std::function<std::unique_ptr<platform::Calendar>()> makeCalendar;
  // The shell's local-network probe; empty: nothing to do.
  std::function<void()> probeLocalNetworkAccess;
  uint32_t pinHashIterations = 600000;

  // ---- Internet services: name matching and the port check.
  // The HTTPS client; empty: Qt Network with the system's authorities.
  std::shared_ptr<platform::HttpClient> http;
  // The name-matching service's address; empty: the build's
  // (ARDVEX_UDP_MATCH_SERVER_URL, none unless the build names one).
  std::optional<std::string> udpMatchServerBaseURL;
  // The three STUN servers in the order they are asked; empty: the build's
  // (ARDVEX_STUN_SERVER_HOSTS on ports 3478, 19302, 19302).
  std::optional<std::vector<std::pair<std::string, uint16_t>>> stunServers;
  // The port-check backend a configuration without its own address uses;
  // empty: the build's (ARDVEX_PORT_CHECK_BACKEND_URL).
  std::optional<std::string> portCheckBackendURL;

  // The real machine: the XDG folders, the settings file, the desktop's
  // secret provider (or the private file without one), the shared session
  // log, the system log, Qt timers, rtnetlink, the buses of this session,
  // the internet services of the build, the site and the user
  // (InternetServices, "services.json").
  // Alerts and panels answer as a headless fake until the desktop forms
  // exist. Empty when there is no home folder to keep settings in.
  static std::optional<BridgeAppStatePlatform> processDefaults();

  // The file forms for `settingsFolder` and `dataFolder` (settings file,
  // secret provider on `sessionBus` or the private file, identity bound to
  // the machine), logging to `log`; every other member keeps its default
  // and is the caller's to fill.
  static BridgeAppStatePlatform forFolders(std::filesystem::path settingsFolder, std::filesystem::path dataFolder,
                                           std::shared_ptr<FileLogger> log, QDBusConnection sessionBus);
};

}  // namespace ardvex::app
