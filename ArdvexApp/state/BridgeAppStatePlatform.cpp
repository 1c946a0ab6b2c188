#include "ArdvexApp/state/BridgeAppStatePlatform.h"

#include <cstdlib>

#include "platform/host/ArdvexAppSupport.h"
#include "platform/host/HardwareIdentity.h"
#include "platform/scheduler/QtScheduler.h"
#include "platform/secrets/SecretStoreFactory.h"
#include "platform/session/LoginItem.h"
#include "platform/session/ProgramPath.h"
#include "platform/settings/FileSettingsStore.h"

namespace ardvex::app {

BridgeAppStatePlatform BridgeAppStatePlatform::forFolders(std::filesystem::path settingsFolder,
                                                          std::filesystem::path dataFolder,
                                                          std::shared_ptr<FileLogger> log,
                                                          QDBusConnection sessionBus) {
  BridgeAppStatePlatform p;
  p.settingsFolder = std::move(settingsFolder);
  p.dataFolder = std::move(dataFolder);
  p.log = std::move(log);
  p.sessionBus = std::move(sessionBus);
  p.settings = std::make_shared<platform::FileSettingsStore>(p.settingsFolder);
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
  p.microphone = std::make_shared<platform::LinuxCaptureAuthorization>("/.flatpak-info", environment("SNAP").has_value());
  if (auto configHome = platform::LoginItem::configHome(environment("XDG_CONFIG_HOME"), environment("HOME"))) {
    p.loginItem = std::make_shared<platform::LoginItem>(*configHome, platform::currentProgramPath());
  }
  return p;
}

}  // namespace ardvex::app
