#include "platform/session/SleepWatcher.h"

#include <QDBusError>

namespace ardvex::platform {
namespace {

const std::string kUnavailable = "Sleep and wake notifications unavailable: ";

}  // namespace

SleepWatcher::SleepWatcher(QDBusConnection systemBus, std::function<void(bool)> onChange,
                           const std::function<void(const std::string&)>& log)
    : bus_(std::move(systemBus)), onChange_(std::move(onChange)) {
  if (!bus_.isConnected()) {
    // A connection that never reached a bus may carry no error of its own.
    const QString error = bus_.lastError().message();
    log(kUnavailable + (error.isEmpty() ? std::string("Not connected to D-Bus server") : error.toStdString()));
    return;
  }
  // Matched by sender name, so a logind that starts later is heard too.
  watching_ = bus_.connect(QStringLiteral("org.freedesktop.login1"), QStringLiteral("/org/freedesktop/login1"),
                           QStringLiteral("org.freedesktop.login1.Manager"), QStringLiteral("PrepareForSleep"), this,
                           SLOT(prepareForSleep(bool)));
  if (!watching_) log(kUnavailable + bus_.lastError().message().toStdString());
}

void SleepWatcher::prepareForSleep(bool goingToSleep) {
  if (onChange_) onChange_(goingToSleep);
}

}  // namespace ardvex::platform
