/*
 * Asks the systemd user manager over D-Bus about one unit and switches it on. status and
 * registerService check the connection first, send their requests through one blocking helper and
 * judge a reply by its message type. A status query turns errors into a status, while a
 * registration turns them into text for the user.
 */
#include "platform/session/UserServiceManager.h"

#include <QDBusMessage>
#include <QStringList>

namespace ardvex::platform {
namespace {

const QString kService = QStringLiteral("org.freedesktop.systemd1");
const QString kPath = QStringLiteral("/org/freedesktop/systemd1");
const QString kInterface = QStringLiteral("org.freedesktop.systemd1.Manager");

QDBusMessage call(QDBusConnection& bus, const QString& method, const QList<QVariant>& arguments) {
  auto message = QDBusMessage::createMethodCall(kService, kPath, kInterface, method);
  message.setArguments(arguments);
  // Without an answer within 10000 ms Qt returns an error message, so a timeout reaches the
  // callers as an ordinary failed reply.
  return bus.call(message, QDBus::Block, UserServiceManager::kCallTimeoutMs);
}

std::optional<std::string> failureOf(const QDBusMessage& reply, const char* step) {
  if (reply.type() == QDBusMessage::ReplyMessage) return std::nullopt;
  std::string text = reply.errorMessage().toStdString();
  // An error may come without text; its D-Bus name is then the reason given after the step's name.
  if (text.empty()) text = reply.errorName().toStdString();
  return std::string(step) + ": " + text;
}

}  // namespace

UserServiceManager::UserServiceManager(QDBusConnection sessionBus, std::string unit)
    : bus_(std::move(sessionBus)), unit_(std::move(unit)) {}

ServiceStatus UserServiceManager::statusOfUnitFileState(const std::string& state) {
  if (state == "enabled" || state == "enabled-runtime") return ServiceStatus::enabled;
  if (state == "disabled" || state == "linked" || state == "linked-runtime" || state == "static" ||
      state == "indirect") {
    return ServiceStatus::notRegistered;
  }
  return ServiceStatus::other;
}

ServiceStatus UserServiceManager::status() const {
  if (!bus_.isConnected()) return ServiceStatus::other;
  // This method is const and call takes a non-const reference; the copy refers to the same
  // connection.
  auto bus = bus_;
  auto reply = call(bus, QStringLiteral("GetUnitFileState"), {QString::fromStdString(unit_)});
  if (reply.type() != QDBusMessage::ReplyMessage) {
    const auto name = reply.errorName();
    if (name == QStringLiteral("org.freedesktop.systemd1.NoSuchUnit") ||
        name == QStringLiteral("org.freedesktop.DBus.Error.FileNotFound")) {
      return ServiceStatus::notFound;
    }
    return ServiceStatus::other;
  }
  const auto arguments = reply.arguments();
  // Exactly one string is expected; a reply of another shape gives other instead of a converted
  // value.
  if (arguments.size() != 1 || arguments[0].metaType() != QMetaType::fromType<QString>()) return ServiceStatus::other;
  return statusOfUnitFileState(arguments[0].toString().toStdString());
}

std::optional<std::string> UserServiceManager::registerService() {
  if (!bus_.isConnected()) return std::string("no session bus");
  const QString unit = QString::fromStdString(unit_);
  // Not for this boot only, and never over a file of another name.
  if (auto failure = failureOf(call(bus_, QStringLiteral("EnableUnitFiles"), {QStringList{unit}, false, false}),
                               "EnableUnitFiles")) {
    return failure;
  }
  // The manager rereads its unit files before the start; if this fails, the unit stays enabled but
  // is not started by this call.
  if (auto failure = failureOf(call(bus_, QStringLiteral("Reload"), {}), "Reload")) return failure;
  return failureOf(call(bus_, QStringLiteral("StartUnit"), {unit, QStringLiteral("replace")}), "StartUnit");
}

}  // namespace ardvex::platform
