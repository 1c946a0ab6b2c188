#include "ArdvexApp/state/NetworkManagerServiceNames.h"

#include <atomic>
#include <thread>

#include <QCoreApplication>
#include <QDBusMessage>
#include <QDBusObjectPath>
#include <QDBusVariant>
#include <QDBusVirtualObject>
#include <gtest/gtest.h>

#include "testsupport/PrivateDBus.h"

namespace ardvex::app {
namespace {

// Answers the three calls the lookup makes, as NetworkManager would: wlan0
// has an active connection "Studio Wi-Fi", eth0 none.
class StandInNetworkManager final : public QDBusVirtualObject {
 public:
  QString introspect(const QString&) const override { return {}; }
  // Returning true tells Qt the call has been answered; false leaves Qt to send the error reply
  // itself.
  bool handleMessage(const QDBusMessage& message, const QDBusConnection& connection) override {
    auto args = message.arguments();
    QVariant answer;
    if (message.member() == QStringLiteral("GetDeviceByIpIface")) {
      auto name = args.value(0).toString();
      if (name != QStringLiteral("wlan0") && name != QStringLiteral("eth0")) {
        connection.send(message.createErrorReply(QStringLiteral("org.freedesktop.NetworkManager.UnknownDevice"), name));
        return true;
      }
      // The interface name ends the device path, so the later property call can be told apart by
      // path alone and no state is kept between calls: "wlan0" gives ".../Devices/wlan0".
      answer = QVariant::fromValue(QDBusObjectPath(QStringLiteral("/org/freedesktop/NetworkManager/Devices/") + name));
    } else if (message.member() == QStringLiteral("Get") && args.value(1).toString() == QStringLiteral("ActiveConnection")) {
      bool wlan = message.path().endsWith(QStringLiteral("wlan0"));
      // A property Get replies with a D-Bus variant, hence the QDBusVariant around the path. "/"
      // is NetworkManager's value for no object, which is what eth0 gets.
      answer = QVariant::fromValue(QDBusVariant(QVariant::fromValue(
          QDBusObjectPath(wlan ? QStringLiteral("/org/freedesktop/NetworkManager/ActiveConnection/1") : QStringLiteral("/")))));
    } else if (message.member() == QStringLiteral("Get") && args.value(1).toString() == QStringLiteral("Id")) {
      answer = QVariant::fromValue(QDBusVariant(QStringLiteral("Studio Wi-Fi")));
    } else {
      return false;
    }
    connection.send(message.createReply(answer));
    return true;
  }
};

TEST(NetworkManagerServiceNamesTest, ActiveConnectionIdOrNothing) {
  ardvex::test::PrivateDBus bus;
  ASSERT_FALSE(bus.address().isEmpty()) << "dbus-daemon did not start";
  auto nmBus = QDBusConnection::connectToBus(bus.address(), QStringLiteral("nm"));
  auto client = QDBusConnection::connectToBus(bus.address(), QStringLiteral("client"));
  StandInNetworkManager nm;
  ASSERT_TRUE(nmBus.registerService(QStringLiteral("org.freedesktop.NetworkManager")));
  // SubPath routes calls for every path below this one to the same object, including Devices/wlan0
  // and ActiveConnection/1.
  ASSERT_TRUE(nmBus.registerVirtualObject(QStringLiteral("/org/freedesktop/NetworkManager"), &nm,
                                          QDBusConnection::SubPath));
  // The stand-in answers on this thread's event loop, so the blocking calls
  // come from a thread of their own.
  std::optional<std::string> wlan;
  std::optional<std::string> eth;
  std::optional<std::string> unknown;
  std::atomic<bool> done{false};
  std::thread asker([&] {
    wlan = networkManagerConnectionName(client, "wlan0", std::chrono::seconds(30));
    eth = networkManagerConnectionName(client, "eth0", std::chrono::seconds(30));
    unknown = networkManagerConnectionName(client, "usb9", std::chrono::seconds(30));
    // Set last, so the loop below keeps answering until the third lookup has returned.
    done = true;
  });
  while (!done) QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
  asker.join();
  EXPECT_EQ(wlan, "Studio Wi-Fi");
  EXPECT_FALSE(eth);
  EXPECT_FALSE(unknown);
  // No connection has this name, so the object is a disconnected one; with no reply to wait for,
  // the call can run on this thread.
  EXPECT_FALSE(networkManagerConnectionName(QDBusConnection(QStringLiteral("ardvex-none")), "wlan0"));
  // The tree goes while nm still exists, so the bus keeps no pointer to a destroyed object.
  nmBus.unregisterObject(QStringLiteral("/org/freedesktop/NetworkManager"), QDBusConnection::UnregisterTree);
  QDBusConnection::disconnectFromBus(QStringLiteral("nm"));
  QDBusConnection::disconnectFromBus(QStringLiteral("client"));
}

}  // namespace
}  // namespace ardvex::app
