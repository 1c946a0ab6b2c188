#pragma once

#include <optional>
#include <string>

#include <QDBusConnection>

#include "platform/session/ServiceRegistration.h"

namespace ardvex::platform {

// One unit of the systemd user manager, over the session bus it is given
// (made with connectToBus, so tests use a private dbus-daemon with a
// stand-in manager). Status from GetUnitFileState: enabled and
// enabled-runtime are enabled; disabled, linked, linked-runtime, static and
// indirect notRegistered; no unit file notFound; masked, bad and anything
// else other. Registering enables the unit file, reloads the manager and
// starts the unit ("replace"). GUI thread; each call waits for the reply.
class UserServiceManager final : public ServiceRegistration {
 public:
  static constexpr int kCallTimeoutMs = 10000;

  UserServiceManager(QDBusConnection sessionBus, std::string unit);

  // The status of a GetUnitFileState answer text.
  static ServiceStatus statusOfUnitFileState(const std::string& state);

  ServiceStatus status() const override;
  std::optional<std::string> registerService() override;

 private:
  QDBusConnection bus_;
  std::string unit_;
};

}  // namespace ardvex::platform
