/*
 * Finds a connection's name in three blocking D-Bus steps: interface name to device path, device
 * to its active connection, active connection to its Id. Each step needs the path from the one
 * before, and any failure ends the lookup with nothing. One clock started at the top is passed
 * through, so the steps share a single budget.
 */
#include "ArdvexApp/state/NetworkManagerServiceNames.h"

#include <QDBusMessage>
#include <QDBusObjectPath>
#include <QDBusVariant>
#include <QElapsedTimer>

namespace ardvex::app {
namespace {

const QString kService = QStringLiteral("org.freedesktop.NetworkManager");

std::optional<QVariant> call(const QDBusConnection& bus, QDBusMessage message, const QElapsedTimer& clock,
                             std::chrono::milliseconds budget) {
  // Each call may wait only for what the earlier ones left: with a budget of 200 ms and 150 ms
  // gone, 50 ms remain. A spent budget must stop here, because Qt takes a timeout of -1 as its
  // much longer default.
  auto left = budget.count() - clock.elapsed();
  if (left <= 0) return std::nullopt;
  auto reply = bus.call(message, QDBus::Block, int(left));
  // Errors and timeouts also come back as messages, so only a real reply that carries a value
  // passes.
  if (reply.type() != QDBusMessage::ReplyMessage || reply.arguments().isEmpty()) return std::nullopt;
  return reply.arguments().first();
}

std::optional<QVariant> property(const QDBusConnection& bus, const QString& path, const QString& interface,
                                 const QString& name, const QElapsedTimer& clock, std::chrono::milliseconds budget) {
  auto message = QDBusMessage::createMethodCall(kService, path, QStringLiteral("org.freedesktop.DBus.Properties"),
                                                QStringLiteral("Get"));
  message << interface << name;
  auto value = call(bus, message, clock, budget);
  if (!value) return std::nullopt;
  // Properties.Get wraps its result in a D-Bus variant, which is unwrapped here so that callers
  // can convert the value directly.
  return value->value<QDBusVariant>().variant();
}

}  // namespace

std::optional<std::string> networkManagerConnectionName(const QDBusConnection& systemBus,
                                                        const std::string& interfaceName,
                                                        std::chrono::milliseconds budget) {
  if (!systemBus.isConnected()) return std::nullopt;
  QElapsedTimer clock;
  clock.start();
  auto lookup = QDBusMessage::createMethodCall(kService, QStringLiteral("/org/freedesktop/NetworkManager"), kService,
                                               QStringLiteral("GetDeviceByIpIface"));
  lookup << QString::fromStdString(interfaceName);
  auto device = call(systemBus, lookup, clock, budget);
  if (!device) return std::nullopt;
  auto devicePath = device->value<QDBusObjectPath>().path();
  auto active = property(systemBus, devicePath, QStringLiteral("org.freedesktop.NetworkManager.Device"),
                         QStringLiteral("ActiveConnection"), clock, budget);
  if (!active) return std::nullopt;
  auto activePath = active->value<QDBusObjectPath>().path();
  // D-Bus has no null object path, so NetworkManager reports "/" for a device without an active
  // connection. A value of another type converts to an empty path and ends here too.
  if (activePath.isEmpty() || activePath == QStringLiteral("/")) return std::nullopt;
  auto id = property(systemBus, activePath, QStringLiteral("org.freedesktop.NetworkManager.Connection.Active"),
                     QStringLiteral("Id"), clock, budget);
  if (!id || id->toString().isEmpty()) return std::nullopt;
  return id->toString().toStdString();
}

}  // namespace ardvex::app
