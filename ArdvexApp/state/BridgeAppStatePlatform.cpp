/*
 * Builds the bundle of machine services that the state object runs on. forFolders() makes the part
 * that depends only on two folders, a log and a session bus: settings, secrets and identity.
 * processDefaults() finds those folders from the environment, calls forFolders() and then fills in
 * the buses, desktop and network services on the same object. Last it layers the internet service
 * addresses from the build, the site files and the user's file.
 */
#include "ArdvexApp/state/BridgeAppStatePlatform.h"

#include <cstdlib>

#include "ArdvexApp/state/matching/InternetServices.h"
#include "platform/host/ArdvexAppSupport.h"
#include "platform/host/HardwareIdentity.h"
#include "platform/scheduler/QtScheduler.h"
#include "platform/secrets/SecretStoreFactory.h"
#include "platform/session/LoginItem.h"
#include "platform/session/ProgramPath.h"
#include "platform/settings/FileSettingsStore.h"

namespace ardvex::app {

// The log must not be null: the secret store and identity callbacks dereference it unchecked
// whenever they have a line to write.
BridgeAppStatePlatform BridgeAppStatePlatform::forFolders(std::filesystem::path settingsFolder,
                                                          std::filesystem::path dataFolder,
                                                          std::shared_ptr<FileLogger> log,
                                                          QDBusConnection sessionBus) {
  BridgeAppStatePlatform p;
  p.settingsFolder = std::move(settingsFolder);
  p.dataFolder = std::move(dataFolder);
  p.log = std::move(log);
  p.sessionBus = std::move(sessionBus);
  // Reads the member, not the parameter, which has been moved from by now.
  p.settings = std::make_shared<platform::FileSettingsStore>(p.settingsFolder);
  // The callbacks capture this copy and so share ownership of the log; they stay valid after p is
  // returned and moved about.
  auto logger = p.log;
  p.secrets = platform::makeSecretStore(p.sessionBus, p.settingsFolder,
                                        [logger](const std::string& line) { logger->log(line, "Secrets"); });
  auto folder = p.dataFolder;
  p.identity = std::make_shared<wire::ArdvexIdentity>(
      [folder]() -> std::optional<std::filesystem::path> { return folder; }, std::make_shared<platform::MachineIdFile>(),
      [logger](wire::ArdvexIdentity::LogLevel level, const std::string& message) {
        logger->log(level == wire::ArdvexIdentity::LogLevel::error ? "error: " + message : message, "Identity");
      });
  return p;
}

std::optional<BridgeAppStatePlatform> BridgeAppStatePlatform::processDefaults() {
  auto environment = platform::ArdvexAppSupport::processEnvironmentReader();
  auto settingsFolder = platform::ArdvexAppSupport::settingsDirectory(environment);
  auto dataFolder = platform::ArdvexAppSupport::directoryURL(environment);
  // Both folders are required. Leaving here means that no bus has been connected and no store
  // made.
  if (!settingsFolder || !dataFolder) return std::nullopt;
  // The process's one session log, never freed.
  std::shared_ptr<FileLogger> log(std::shared_ptr<FileLogger>(), &FileLogger::shared());
  auto p = forFolders(*settingsFolder, *dataFolder, log,
                      QDBusConnection::connectToBus(QDBusConnection::SessionBus, QStringLiteral("ardvex-state-session")));
  p.systemBus = QDBusConnection::connectToBus(QDBusConnection::SystemBus, QStringLiteral("ardvex-state-system"));
  p.systemLog = platform::SystemLog::sink();
  p.scheduler = std::make_shared<platform::QtScheduler>();
  p.ui = std::make_shared<platform::FakeUiServices>();
  p.interfaces = std::make_shared<platform::LinuxInterfaceAddressSource>();
  // Only the presence of SNAP counts; its value is not looked at.
  p.microphone = std::make_shared<platform::LinuxCaptureAuthorization>("/.flatpak-info", environment("SNAP").has_value());
  // Without a config home the member stays empty.
  if (auto configHome = platform::LoginItem::configHome(environment("XDG_CONFIG_HOME"), environment("HOME"))) {
    p.loginItem = std::make_shared<platform::LoginItem>(*configHome, platform::currentProgramPath());
  }
  // The site's folders, least important first, then the user's.
  std::vector<std::filesystem::path> serviceFiles;
  const auto siteFolders = platform::ArdvexAppSupport::siteSettingsDirectories(environment);
  // The reader lists the most important folder first, so the walk runs backwards: folders A, B
  // give the files B, A, and the user's file is appended last.
  for (auto folder = siteFolders.rbegin(); folder != siteFolders.rend(); ++folder) {
    serviceFiles.push_back(*folder / InternetServices::kFileName);
  }
  serviceFiles.push_back(*settingsFolder / InternetServices::kFileName);
  std::vector<std::string> notes;
  const InternetServices services = InternetServices::layered(InternetServices::built(), serviceFiles, notes);
  // layered() fills the notes while it reads the files, so they can be logged only after it
  // returns.
  for (const auto& note : notes) p.log->log(note, "Bridge");
  p.udpMatchServerBaseURL = services.udpMatchServerURL;
  p.stunServers = services.stunServers;
  p.portCheckBackendURL = services.portCheckBackendURL;
  return p;
}

}  // namespace ardvex::app
