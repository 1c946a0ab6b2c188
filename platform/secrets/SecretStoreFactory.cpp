#include "platform/secrets/SecretStoreFactory.h"

#include <QDBusConnectionInterface>

#include "platform/secrets/FallbackSecretStore.h"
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
    auto store = std::make_unique<FileSecretStore>(filePath);
    if (!store->loadNote().empty()) log(store->loadNote());
    return store;
  }
  // Secrets left in the file are newer than the provider's (it keeps only
  // what the provider has not confirmed): held, so reads take them, and
  // written into the provider, leaving the file as it confirms each. The
  // launch never waits for that (an unlock prompt nobody answered held the
  // window back); the log says how it went once the provider has answered.
  auto store = std::make_unique<FallbackSecretStore>(
      std::make_shared<KeychainSecretStore>(), filePath, [log, filePath](bool moved) {
        log(moved ? "Connection passwords moved from " + filePath.string() + " into the secret store"
                  : "Connection passwords in " + filePath.string() + " could not be moved into the secret store yet");
      });
  if (!store->fileLoadNote().empty()) log(store->fileLoadNote());
  return store;
}

}  // namespace ardvex::platform
