#pragma once

// The keyring of the private session CTest starts for the keyring tests
// (gnome-keyring, its "login" collection unlocked with the password
// "test"): locked through the Secret Service, and unlocked again through
// gnome-keyring's own call, which takes the password without a prompt.

#include <QByteArray>
#include <QDBusArgument>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusObjectPath>
#include <QDBusVariant>
#include <QList>
#include <QString>

namespace ardvex::platform::test {

inline constexpr const char* kSecretsService = "org.freedesktop.secrets";
inline constexpr const char* kLoginCollection = "/org/freedesktop/secrets/collection/login";

inline bool lockLoginKeyring(const QDBusConnection& bus) {
  auto call = QDBusMessage::createMethodCall(kSecretsService, "/org/freedesktop/secrets",
                                             "org.freedesktop.Secret.Service", "Lock");
  call << QVariant::fromValue(QList<QDBusObjectPath>{QDBusObjectPath(kLoginCollection)});
  return QDBusConnection(bus).call(call).type() == QDBusMessage::ReplyMessage;
}

inline bool unlockLoginKeyring(const QDBusConnection& bus) {
  QDBusConnection connection(bus);
  auto open = QDBusMessage::createMethodCall(kSecretsService, "/org/freedesktop/secrets",
                                             "org.freedesktop.Secret.Service", "OpenSession");
  open << QStringLiteral("plain") << QVariant::fromValue(QDBusVariant(QString()));
  const auto opened = connection.call(open);
  if (opened.type() != QDBusMessage::ReplyMessage || opened.arguments().size() != 2) return false;
  const auto session = opened.arguments()[1].value<QDBusObjectPath>();
  auto unlock = QDBusMessage::createMethodCall(kSecretsService, "/org/freedesktop/secrets",
                                               "org.gnome.keyring.InternalUnsupportedGuiltRiddenInterface",
                                               "UnlockWithMasterPassword");
  // The Secret Service's secret struct (oayays): session, parameters,
  // value, content type.
  QDBusArgument secret;
  secret.beginStructure();
  secret << session << QByteArray() << QByteArray("test") << QStringLiteral("text/plain");
  secret.endStructure();
  unlock << QVariant::fromValue(QDBusObjectPath(kLoginCollection)) << QVariant::fromValue(secret);
  return connection.call(unlock).type() == QDBusMessage::ReplyMessage;
}

}  // namespace ardvex::platform::test
