#include "platform/session/SleepWatcher.h"

#include <QDBusError>

namespace ardvex::platform {

SleepWatcher::SleepWatcher(QDBusConnection systemBus, std::function<void(bool)> onChange,
                           const std::function<void(const std::string&)>& log)
    : bus_(std::move(systemBus)), onChange_(std::move(onChange)) {
  if (!bus_.isConnected()) {
    log("Sleep and wake notices unavailable: no system bus");
    return;
  }
  // Matched by sender name, so a logind that starts later is heard too.
  watching_ = bus_.connect(QStringLiteral("org.freedesktop.login1"), QStringLiteral("/org/freedesktop/login1"),
                           QStringLiteral("org.freedesktop.login1.Manager"), QStringLiteral("PrepareForSleep"), this,
                           SLOT(prepareForSleep(bool)));
  if (!watching_) log("Sleep and wake notices unavailable: " + bus_.lastError().message().toStdString());
}

void SleepWatcher::prepareForSleep(bool goingToSleep) {
  if (onChange_) onChange_(goingToSleep);
}

}  // namespace ardvex::platform
