/*
 * Checks how raw interface records become the list of IPv4 interfaces a user can choose from, and
 * how the default route, type labels and global IPv6 addresses are found. Most tests fill a fake
 * source with address records, device details and a primary interface name, then compare the
 * scanner's answers with fixed texts. The route table parser is fed a literal table, and one last
 * test scans the machine it runs on.
 */
#include "ArdvexApp/state/NetworkInterfaceScanner.h"

#include <arpa/inet.h>
#include <net/if.h>
#include <net/if_arp.h>

#include <gtest/gtest.h>

namespace ardvex::app {
namespace {

using platform::FakeInterfaceAddressSource;
using platform::InterfaceAddressRecord;
using platform::InterfaceDevice;

// The default for both helpers below; a test passes 0 instead to describe an interface that is
// down.
constexpr uint32_t kUp = IFF_UP | IFF_RUNNING;

// Fills in the address both as text and as network-order bytes, so the two forms agree whichever
// one the scanner reads.
InterfaceAddressRecord v4(const std::string& name, const std::string& address, uint32_t flags = kUp) {
  InterfaceAddressRecord r{name, flags, AF_INET, address, "255.255.255.0", {}};
  inet_pton(AF_INET, address.c_str(), r.addressBytes.data());
  return r;
}
InterfaceAddressRecord v6(const std::string& name, const std::string& address, uint32_t flags = kUp) {
  InterfaceAddressRecord r{name, flags, AF_INET6, address, "", {}};
  inet_pton(AF_INET6, address.c_str(), r.addressBytes.data());
  return r;
}

TEST(NetworkInterfaceScannerTest, ScanRules) {
  FakeInterfaceAddressSource source;
  // Nine records give five entries: lo is loopback, down0 has no flags set, the second wlan0
  // address is passed over for the first, and the IPv6 record counts only for the global address
  // check at the end.
  source.records = std::vector{
      v4("lo", "127.0.0.1", kUp | IFF_LOOPBACK), v4("wlan0", "192.168.1.20"), v4("wlan0", "192.168.1.21"),
      v4("eth1", "10.0.0.2"),  v4("enp5s0", "10.1.0.2"), v4("down0", "10.2.0.2", 0), v4("br0", "172.17.0.1"),
      v4("tun3", "10.8.0.2"),  v6("wlan0", "2001:db8::1"),
  };
  source.devices = {
      {"wlan0", {ARPHRD_ETHER, true, "wlan", "", "Wireless 8265"}},
      {"eth1", {ARPHRD_ETHER, false, "", "", "RTL8153 Gigabit Ethernet Adapter"}},
      {"enp5s0", {ARPHRD_ETHER, false, "", "", ""}},
      {"br0", {ARPHRD_ETHER, false, "bridge", "bridge", ""}},
      {"tun3", {ARPHRD_NONE, false, "", "tun", ""}},
  };
  source.primary = "wlan0";
  auto services = [](const std::string& name) -> std::optional<std::string> {
    if (name == "wlan0") return "Wi-Fi";
    if (name == "eth1") return "USB 10/100/1000 LAN";
    return std::nullopt;
  };
  auto list = NetworkInterfaceScanner::scan(source, services);
  ASSERT_EQ(list.size(), 5u);
  // Each name joins its parts with a middle dot. For wlan0 the service name equals the type label,
  // so "Wi-Fi" appears once. Without a service name enp5s0 becomes "Network Interface" plus its
  // type, while br0 and tun3 lead with the type alone.
  const std::pair<const char*, const char*> expected[] = {
      {"wlan0", "Wi-Fi \u00B7 wlan0 \u00B7 192.168.1.20"},
      {"eth1", "USB 10/100/1000 LAN \u00B7 Ethernet \u00B7 eth1 \u00B7 10.0.0.2"},
      {"enp5s0", "Network Interface \u00B7 Ethernet \u00B7 enp5s0 \u00B7 10.1.0.2"},
      {"br0", "Bridge \u00B7 br0 \u00B7 172.17.0.1"},
      {"tun3", "Tunnel \u00B7 tun3 \u00B7 10.8.0.2"},
  };
  for (size_t i = 0; i < list.size(); ++i) {
    SCOPED_TRACE(expected[i].first);
    EXPECT_EQ(list[i].name, expected[i].first);
    EXPECT_EQ(list[i].displayName(), expected[i].second);
    // Only wlan0, the source's primary, carries the default route mark.
    EXPECT_EQ(list[i].isDefaultRoute, i == 0);
    EXPECT_EQ(list[i].netmask, "255.255.255.0");
  }
  EXPECT_EQ(list[1].hardwareName, "RTL8153 Gigabit Ethernet Adapter");
  EXPECT_TRUE(NetworkInterfaceScanner::hasGlobalIPv6Address(source));
}

TEST(NetworkInterfaceScannerTest, FallbackAndIPv6Scopes) {
  FakeInterfaceAddressSource source;
  // No record qualifies: eth0's IPv4 entry and eth1 are down, fe80::1 is link-local, fd00::1 is a
  // unique local address, and the 2001:db8::1 address sits on loopback.
  source.records = std::vector{v4("eth0", "10.0.0.2", 0), v6("eth0", "fe80::1"), v6("eth0", "fd00::1"),
                               v6("lo", "2001:db8::1", kUp | IFF_LOOPBACK), v6("eth1", "2a00::1", 0)};
  auto list = NetworkInterfaceScanner::scan(source);
  ASSERT_EQ(list.size(), 1u);
  // With no usable IPv4 interface the list is not left empty; it holds this single loopback entry,
  // which is never marked as default route here.
  EXPECT_EQ(list[0], NetworkInterfaceScanner::fallbackLoopback());
  EXPECT_FALSE(list[0].isDefaultRoute);
  EXPECT_EQ(list[0].displayName(), "Loopback \u00B7 loopback \u00B7 127.0.0.1");
  EXPECT_FALSE(NetworkInterfaceScanner::hasGlobalIPv6Address(source));
  source.records->push_back(v6("eth0", "2001:db8::5"));
  EXPECT_TRUE(NetworkInterfaceScanner::hasGlobalIPv6Address(source));
  // An absent record list, unlike an empty one, means the source gave no answer; the scan still
  // falls back to one entry.
  source.records.reset();
  EXPECT_EQ(NetworkInterfaceScanner::scan(source).size(), 1u);
  EXPECT_FALSE(NetworkInterfaceScanner::hasGlobalIPv6Address(source));
}

TEST(NetworkInterfaceScannerTest, TypeLabelsAndBinding) {
  // The strings take precedence over the hardware type: ARPHRD_ETHER with "bluetooth" is labelled
  // Bluetooth, and with "tap" it gets no label at all. The hardware type decides when they are
  // blank, as for FireWire, PPP and 6to4.
  const std::pair<InterfaceDevice, std::optional<std::string>> cases[] = {
      {{ARPHRD_ETHER, true, "wlan", "", ""}, "Wi-Fi"},   {{ARPHRD_ETHER, false, "bluetooth", "", ""}, "Bluetooth"},
      {{ARPHRD_NONE, false, "wwan", "", ""}, "Modem"},   {{ARPHRD_NONE, false, "", "xfrm", ""}, "IPSec"},
      {{ARPHRD_IEEE1394, false, "", "", ""}, "FireWire"}, {{ARPHRD_PPP, false, "", "", ""}, "PPP"},
      {{ARPHRD_SIT, false, "", "", ""}, "6to4"},         {{ARPHRD_ETHER, false, "", "tap", ""}, std::nullopt},
      {{ARPHRD_LOOPBACK, false, "", "", ""}, std::nullopt},
  };
  for (const auto& [device, label] : cases) {
    SCOPED_TRACE(label.value_or("none"));
    EXPECT_EQ(NetworkInterfaceScanner::interfaceTypeName(device), label);
  }
  FakeInterfaceAddressSource source;
  source.records = std::vector{v4("eth0", "10.0.0.2")};
  EXPECT_EQ(NetworkInterfaceScanner::bindableInterfaceName(source, "eth0"), "eth0");
  // "loopback" is the name of the fallback entry and matches no record, so there is nothing to
  // bind to, just as for the vanished gone0 or no choice at all.
  EXPECT_FALSE(NetworkInterfaceScanner::bindableInterfaceName(source, "loopback"));
  EXPECT_FALSE(NetworkInterfaceScanner::bindableInterfaceName(source, "gone0"));
  EXPECT_FALSE(NetworkInterfaceScanner::bindableInterfaceName(source, std::nullopt));
}

TEST(NetworkInterfaceScannerTest, PrimaryInterfaceIsTheLowestMetricDefaultRoute) {
  // Flags are hexadecimal bits, with 1 for up and 2 for gateway. Two rows are up and have
  // destination and mask zero: wlan0 with metric 600 and eth0 with 100, so eth0 wins. The second
  // eth0 row leads to one subnet, and tun0's metric of 1 does not count because its up bit is
  // clear.
  const char* table =
      "Iface\tDestination\tGateway \tFlags\tRefCnt\tUse\tMetric\tMask\t\tMTU\tWindow\tIRTT\n"
      "wlan0\t00000000\t0101A8C0\t0003\t0\t0\t600\t00000000\t0\t0\t0\n"
      "eth0\t00000000\t0100000A\t0003\t0\t0\t100\t00000000\t0\t0\t0\n"
      "eth0\t0000000A\t00000000\t0001\t0\t0\t100\t00FFFFFF\t0\t0\t0\n"
      "tun0\t00000000\t00000000\t0002\t0\t0\t1\t00000000\t0\t0\t0\n";  // not up
  EXPECT_EQ(platform::primaryInterfaceFromRouteTable(table), "eth0");
  EXPECT_FALSE(platform::primaryInterfaceFromRouteTable("Iface\n"));
}

TEST(NetworkInterfaceScannerTest, TheRealMachineAnswers) {
  platform::LinuxInterfaceAddressSource source;
  auto list = NetworkInterfaceScanner::scan(source);
  // Nothing more can be expected of an arbitrary machine; even one without a network gets the
  // fallback entry.
  EXPECT_FALSE(list.empty());
}

}  // namespace
}  // namespace ardvex::app
