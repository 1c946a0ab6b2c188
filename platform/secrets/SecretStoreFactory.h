#pragma once

#include <filesystem>
#include <functional>
#include <memory>

#include <QDBusConnection>

#include "platform/secrets/SecretStore.h"

namespace ardvex::platform {

// A secret provider is reachable on `sessionBus`: org.freedesktop.secrets
// (or org.kde.kwalletd5) owned or activatable.
bool secretProviderAvailable(const QDBusConnection& sessionBus);

// Chosen once at start: the provider when the bus has one (with the private
// file <settingsFolder>/secrets.json keeping what it has not taken:
// FallbackSecretStore), else that file alone (logged). A damaged or
// unreadable file is logged, named, before this returns. With a provider,
// secrets left in the file move into the provider and leave the file once
// the provider has taken them. Returns without waiting for the provider:
// the move's outcome is logged when the provider answers, through `log`
// (kept by the store) on the provider's own thread, so `log` must take
// lines from any thread; never once the store is gone.
std::unique_ptr<SecretStore> makeSecretStore(const QDBusConnection& sessionBus,
                                             const std::filesystem::path& settingsFolder,
                                             const std::function<void(const std::string&)>& log);

}  // namespace ardvex::platform
