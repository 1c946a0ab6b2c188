#include "platform/secrets/SecretStoreFactory.h"

#include <atomic>

#include <QDBusConnectionInterface>

#include "platform/secrets/FileSecretStore.h"
#include "platform/secrets/KeychainSecretStore.h"

namespace ardvex::platform {

bool secretProviderAvailable(const QDBusConnection& sessionBus) {
  if (!sessionBus.isConnected()) return false;
  auto* bus = sessionBus.interface();
  if (!bus) return false;
  for (const char* name : {"org.freedesktop.secrets", "org.kde.kwalletd5"}) {
    if (bus->isServiceRegistered(QString::fromLatin1(name)).value()) return true;
  }
  auto activatable = bus->activatableServiceNames();
  return activatable.isValid() && (activatable.value().contains(QStringLiteral("org.freedesktop.secrets")) ||
                                   activatable.value().contains(QStringLiteral("org.kde.kwalletd5")));
}

std::unique_ptr<SecretStore> makeSecretStore(const QDBusConnection& sessionBus,
                                             const std::filesystem::path& settingsFolder,
                                             const std::function<void(const std::string&)>& log) {
  auto filePath = settingsFolder / "secrets.json";
  if (!secretProviderAvailable(sessionBus)) {
    log("No secret provider on the session bus; connection passwords are kept in " + filePath.string());
    return std::make_unique<FileSecretStore>(filePath);
  }
  auto provider = std::make_unique<KeychainSecretStore>();
  FileSecretStore file(filePath);
  if (!file.exists()) return provider;
  auto secrets = file.all();
  if (secrets.empty()) return provider;
  std::atomic<bool> failed{false};
  provider->setFailureHandler([&failed](const std::string&) { failed = true; });
  for (const auto& [account, secret] : secrets) provider->write(account, secret);
  auto left = provider->flush(std::chrono::seconds(5));
  provider->setFailureHandler({});
  if (!left.empty() || failed) {
    log("Connection passwords in " + filePath.string() + " could not be moved into the secret store yet");
    return provider;
  }
  for (const auto& [account, secret] : secrets) file.remove(account);
  log("Connection passwords moved from " + filePath.string() + " into the secret store");
  return provider;
}

}  // namespace ardvex::platform
