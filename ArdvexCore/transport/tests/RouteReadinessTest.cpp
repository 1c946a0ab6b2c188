/*
 * Checks whether a peer can be reached through one chosen interface, and the helpers that explain
 * a failure: finding another interface on the same subnet, wording the message and naming the
 * local address. The pure functions run on tables, and loopback covers the simple probes. Real
 * routing needs interfaces the test controls, so the last test forks a child that builds two TUN
 * devices in a network namespace of its own, probes there and sends its findings back through a
 * pipe. The parent only compares them, or skips if the child could not set the scene.
 */
#include "ArdvexCore/transport/RouteReadiness.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <linux/if_tun.h>
#include <net/if.h>
#include <net/route.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <linux/ipv6.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstring>
#include <memory>
#include <type_traits>

#include <gtest/gtest.h>

namespace ardvex::transport {
namespace {

sockaddr_in6 ipv6Address(const char* literal, uint16_t port = 9) {
  sockaddr_in6 address{};
  address.sin6_family = AF_INET6;
  address.sin6_port = htons(port);
  // EXPECT rather than ASSERT, because a fatal assertion cannot be used in a function that returns
  // a value.
  EXPECT_EQ(inet_pton(AF_INET6, literal, &address.sin6_addr), 1) << literal;
  return address;
}

// The IPv4-mapped form the transport's resolver produces for IPv4 peers.
sockaddr_in6 mappedAddress(const char* ipv4) {
  return ipv6Address((std::string("::ffff:") + ipv4).c_str());
}

RouteReadiness probe(const sockaddr_in6& address, unsigned interfaceIndex) {
  return probeRoute(reinterpret_cast<const sockaddr*>(&address), sizeof address, interfaceIndex);
}

// Host byte order with the first octet on top, so netmasks apply directly: ip(192, 168, 1, 10) is
// 0xC0A8010A, and masked with 0xFFFFFF00 it gives 0xC0A80100.
constexpr uint32_t ip(uint8_t a, uint8_t b, uint8_t c, uint8_t d) {
  return (uint32_t{a} << 24) | (uint32_t{b} << 16) | (uint32_t{c} << 8) | d;
}

TEST(RouteReadinessTest, InterfaceSharingSubnet) {
  const uint32_t slash24 = 0xFFFFFF00;
  const uint32_t slash16 = 0xFFFF0000;
  const uint32_t slash8 = 0xFF000000;
  struct Case {
    const char* what;
    std::vector<IPv4Interface> interfaces;
    const char* pinned;
    std::optional<std::string> expected;
  };
  const std::vector<Case> cases = {
      {"same /24 names the other interface",
       {{"en0", ip(192, 168, 1, 10), slash24}, {"en1", ip(192, 168, 1, 20), slash24}},
       "en1",
       "en0"},
      {"sharing is symmetric",
       {{"en0", ip(192, 168, 1, 10), slash24}, {"en1", ip(192, 168, 1, 20), slash24}},
       "en0",
       "en1"},
      {"pinned interface on its own network",
       {{"en0", ip(192, 168, 1, 10), slash24}, {"en1", ip(10, 0, 0, 5), slash8}},
       "en1",
       std::nullopt},
      {"same network, different netmasks",
       {{"en0", ip(192, 168, 1, 10), slash24}, {"en1", ip(192, 168, 1, 20), slash16}},
       "en1",
       std::nullopt},
      {"same netmask, different network",
       {{"en0", ip(192, 168, 2, 10), slash24}, {"en1", ip(192, 168, 1, 20), slash24}},
       "en1",
       std::nullopt},
      {"only the pinned interface's first address counts",
       {{"en1", ip(10, 0, 0, 5), slash8}, {"en0", ip(192, 168, 1, 10), slash24}, {"en1", ip(192, 168, 1, 20), slash24}},
       "en1",
       std::nullopt},
      {"any address of the other interface counts",
       {{"en1", ip(10, 0, 0, 5), slash8}, {"en0", ip(192, 168, 1, 10), slash24}, {"en1", ip(192, 168, 1, 20), slash24}},
       "en0",
       "en1"},
      {"the first sharing interface in list order",
       {{"en2", ip(192, 168, 1, 30), slash24}, {"en0", ip(192, 168, 1, 10), slash24}, {"en1", ip(192, 168, 1, 20), slash24}},
       "en1",
       "en2"},
      {"two addresses of the pinned interface share nothing",
       {{"en0", ip(192, 168, 1, 10), slash24}, {"en0", ip(192, 168, 1, 11), slash24}},
       "en0",
       std::nullopt},
      {"unknown interface", {{"en0", ip(192, 168, 1, 10), slash24}}, "en9", std::nullopt},
      {"empty list", {}, "en0", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(interfaceSharingSubnet(c.pinned, c.interfaces), c.expected);
  }
}

TEST(RouteReadinessTest, NoRouteMessages) {
  EXPECT_EQ(scopedNoRouteMessage("192.168.1.50:7000", "en1", "en0"),
            "No route to 192.168.1.50:7000 via 'en1': 'en1' shares an IPv4 subnet with 'en0', and Linux's routing "
            "table has no route to the peer through 'en1'. Give Ardvex's interface its own subnet, or turn off "
            "'en0'. Ardvex will connect automatically once the route is up and will not send out a different "
            "interface.");
  // With no sharing interface to name, the text drops the subnet explanation and points to cable
  // and subnet. The peer is inserted as given, brackets included.
  EXPECT_EQ(scopedNoRouteMessage("[fd00::5]:7000", "eth1", std::nullopt),
            "No route to [fd00::5]:7000 via 'eth1': 'eth1' has no route to the peer \u2014 check that interface's "
            "cable and subnet. Ardvex will connect automatically once the route is up and will not send out a "
            "different interface.");
}

TEST(RouteReadinessTest, LocalAddressForPeer) {
  struct Case {
    const char* host;
    std::optional<std::string> expected;
  };
  // A loopback peer is reached from the same loopback address, so the expected values do not
  // depend on the machine's network.
  const std::vector<Case> cases = {
      {"127.0.0.1", "127.0.0.1"},
      {"::1", "::1"},
      // An IPv4-mapped literal takes the IPv4 path and loses its prefix.
      {"::FFFF:127.0.0.1", "127.0.0.1"},
      // Numeric hosts only: a name is never looked up.
      {"localhost", std::nullopt},
      {"not an address", std::nullopt},
      {"", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.host);
    EXPECT_EQ(localAddressForPeer(c.host, 7000), c.expected);
  }
}

TEST(RouteReadinessTest, LoopbackIsReadyThroughLoopback) {
  const unsigned lo = if_nametoindex("lo");
  ASSERT_NE(lo, 0u);
  EXPECT_EQ(probe(mappedAddress("127.0.0.1"), lo), RouteReadiness::ready);
  EXPECT_EQ(probe(ipv6Address("::1"), lo), RouteReadiness::ready);

  // The probe also takes a plain sockaddr_in with its own shorter length, not just the mapped
  // form.
  sockaddr_in plain{};
  plain.sin_family = AF_INET;
  plain.sin_port = htons(9);
  plain.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  EXPECT_EQ(probeRoute(reinterpret_cast<const sockaddr*>(&plain), sizeof plain, lo), RouteReadiness::ready);
}

TEST(RouteReadinessTest, ProbeFailuresAreUnknown) {
  const unsigned lo = if_nametoindex("lo");
  // Counts upwards until an index has no name, so the case below uses an interface that really is
  // absent on this machine.
  unsigned missing = 100000;
  char name[IF_NAMESIZE];
  while (if_indextoname(missing, name) != nullptr) ++missing;
  const sockaddr_in6 loopback = mappedAddress("127.0.0.1");
  // Only the family is changed; length and the other bytes stay valid, so the refusal can only
  // come from the family.
  sockaddr_in6 foreignFamily = loopback;
  foreignFamily.sin6_family = AF_UNIX;

  struct Case {
    const char* what;
    const sockaddr* address;
    socklen_t length;
    unsigned interfaceIndex;
  };
  // A probe that could not be carried out says nothing about routes, so it must give unknown and
  // never noRoute. In the truncated case the IPv6 address occupies bytes 8 to 23, and a length of
  // 20 cuts through it.
  const std::vector<Case> cases = {
      {"interface index that does not exist", reinterpret_cast<const sockaddr*>(&loopback), sizeof loopback, missing},
      {"no address", nullptr, 0, lo},
      {"truncated address", reinterpret_cast<const sockaddr*>(&loopback), 20, lo},
      {"not an internet address", reinterpret_cast<const sockaddr*>(&foreignFamily), sizeof foreignFamily, lo},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(probeRoute(c.address, c.length, c.interfaceIndex), RouteReadiness::unknown);
  }
}

// A flat copy of IPv4Interface. The std::string in the original may point to heap memory of the
// child, which would mean nothing in the parent.
struct PlainInterface {
  char name[IF_NAMESIZE];
  uint32_t address;
  uint32_t netmask;
};

// What the forked child learns inside its own network namespace; plain data
// so that it can cross a pipe.
struct NamespaceFindings {
  // Empty means the whole scenario ran. Otherwise it holds the step that failed, and the parent
  // skips the test with it.
  char skipReason[160] = {};
  PlainInterface interfaces[4] = {};
  int interfaceCount = 0;
  char sharingOfFirst[IF_NAMESIZE] = {};
  char sharingOfSecond[IF_NAMESIZE] = {};
  // Every result starts as unknown, which the parent expects nowhere, so a probe that never ran
  // cannot pass for a success.
  RouteReadiness ipv4ThroughOther = RouteReadiness::unknown;
  RouteReadiness ipv4ShortAddressThroughOther = RouteReadiness::unknown;
  RouteReadiness ipv4ThroughOwn = RouteReadiness::unknown;
  RouteReadiness ipv4OnSharedSubnet = RouteReadiness::unknown;
  RouteReadiness ipv4Unrouted = RouteReadiness::unknown;
  RouteReadiness ipv6ThroughOther = RouteReadiness::unknown;
  RouteReadiness ipv6ThroughOwn = RouteReadiness::unknown;
  RouteReadiness ipv4InterfaceDown = RouteReadiness::unknown;
  char localAddress[INET6_ADDRSTRLEN] = {};
};

constexpr const char* kFirst = "ardvt0";
constexpr const char* kSecond = "ardvt1";

// Must come straight after the failed call, because it reads errno. It returns false so that a
// step can report and leave in one statement.
bool fail(NamespaceFindings& findings, const char* step) {
  std::snprintf(findings.skipReason, sizeof findings.skipReason, "%s: %s", step, std::strerror(errno));
  return false;
}

// A TUN device stays present, with carrier, while its descriptor is open.
// Nothing is ever written to or read from it.
bool createTun(NamespaceFindings& findings, const char* name) {
  // Left open on success. The device lives as long as this descriptor, which the system closes
  // when the child exits.
  const int fd = open("/dev/net/tun", O_RDWR | O_CLOEXEC);
  if (fd < 0) return fail(findings, "open /dev/net/tun");
  ifreq request{};
  std::strncpy(request.ifr_name, name, IFNAMSIZ - 1);
  request.ifr_flags = IFF_TUN | IFF_NO_PI;
  if (ioctl(fd, TUNSETIFF, &request) != 0) return fail(findings, "TUNSETIFF");
  return true;
}

bool setUp(NamespaceFindings& findings, int ipv4Socket, const char* name, bool up) {
  ifreq request{};
  std::strncpy(request.ifr_name, name, IFNAMSIZ - 1);
  // The current flags are read first so that only IFF_UP changes and the rest are written back as
  // they were.
  if (ioctl(ipv4Socket, SIOCGIFFLAGS, &request) != 0) return fail(findings, "SIOCGIFFLAGS");
  request.ifr_flags = static_cast<short>(up ? (request.ifr_flags | IFF_UP) : (request.ifr_flags & ~IFF_UP));
  if (ioctl(ipv4Socket, SIOCSIFFLAGS, &request) != 0) return fail(findings, "SIOCSIFFLAGS");
  return true;
}

bool addIPv4(NamespaceFindings& findings, int ipv4Socket, const char* name, const char* address, const char* netmask) {
  ifreq request{};
  std::strncpy(request.ifr_name, name, IFNAMSIZ - 1);
  sockaddr_in value{};
  value.sin_family = AF_INET;
  inet_pton(AF_INET, address, &value.sin_addr);
  std::memcpy(&request.ifr_addr, &value, sizeof value);
  if (ioctl(ipv4Socket, SIOCSIFADDR, &request) != 0) return fail(findings, "SIOCSIFADDR");
  inet_pton(AF_INET, netmask, &value.sin_addr);
  std::memcpy(&request.ifr_netmask, &value, sizeof value);
  if (ioctl(ipv4Socket, SIOCSIFNETMASK, &request) != 0) return fail(findings, "SIOCSIFNETMASK");
  return true;
}

bool addIPv4Route(NamespaceFindings& findings, int ipv4Socket, const char* network, const char* netmask, char* device) {
  rtentry route{};
  sockaddr_in value{};
  value.sin_family = AF_INET;
  inet_pton(AF_INET, network, &value.sin_addr);
  std::memcpy(&route.rt_dst, &value, sizeof value);
  inet_pton(AF_INET, netmask, &value.sin_addr);
  std::memcpy(&route.rt_genmask, &value, sizeof value);
  // No gateway flag: the network is reached directly through the device, without a next hop.
  route.rt_flags = RTF_UP;
  route.rt_dev = device;
  if (ioctl(ipv4Socket, SIOCADDRT, &route) != 0) return fail(findings, "SIOCADDRT (IPv4)");
  return true;
}

bool addIPv6(NamespaceFindings& findings, int ipv6Socket, const char* name, const char* address) {
  // IPv6 has its own request type, which names the interface by index. The device must therefore
  // exist before this is called.
  in6_ifreq request{};
  inet_pton(AF_INET6, address, &request.ifr6_addr);
  request.ifr6_prefixlen = 64;
  request.ifr6_ifindex = static_cast<int>(if_nametoindex(name));
  if (ioctl(ipv6Socket, SIOCSIFADDR, &request) != 0) return fail(findings, "SIOCSIFADDR (IPv6)");
  return true;
}

bool addIPv6Route(NamespaceFindings& findings, int ipv6Socket, const char* network, const char* name) {
  in6_rtmsg route{};
  inet_pton(AF_INET6, network, &route.rtmsg_dst);
  route.rtmsg_dst_len = 64;
  route.rtmsg_metric = 1;
  route.rtmsg_flags = RTF_UP;
  route.rtmsg_ifindex = static_cast<int>(if_nametoindex(name));
  if (ioctl(ipv6Socket, SIOCADDRT, &route) != 0) return fail(findings, "SIOCADDRT (IPv6)");
  return true;
}

void copyName(char (&to)[IF_NAMESIZE], const std::optional<std::string>& name) {
  // The target is zeroed beforehand, so stopping one byte short keeps it terminated. Without a
  // name it stays empty, which the parent's comparison then rejects.
  if (name) std::strncpy(to, name->c_str(), IF_NAMESIZE - 1);
}

// Runs in the forked child, which owns the new namespace. Two TUN devices on
// 10.99.0.0/24 (and fd00:99::/64); the networks 10.98.0.0/24 and fd00:98::/64
// are routed through the first one only. The probes only connect, so nothing
// is sent, and the addresses exist only inside this namespace.
void exploreNamespace(NamespaceFindings& findings) {
  // The first form needs privileges. The second also creates a user namespace, in which the
  // process holds the rights to configure the new network. That form demands a single-threaded
  // process, which a freshly forked child is.
  if (unshare(CLONE_NEWNET) != 0 && unshare(CLONE_NEWUSER | CLONE_NEWNET) != 0) {
    fail(findings, "cannot create a network namespace");
    return;
  }
  const int ipv4Socket = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  const int ipv6Socket = socket(AF_INET6, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (ipv4Socket < 0 || ipv6Socket < 0) {
    fail(findings, "socket");
    return;
  }
  // rt_dev is a plain char pointer, so the constant name is copied into a writable buffer. The
  // chain below stops at its first failure and its order is needed: a device is created before it
  // is brought up, and is up with an address before a route goes through it.
  char firstDevice[IFNAMSIZ] = {};
  std::strncpy(firstDevice, kFirst, IFNAMSIZ - 1);
  // Loopback is up so that the interface list is seen to leave it out.
  const bool ready = setUp(findings, ipv4Socket, "lo", true) && createTun(findings, kFirst) &&
                     createTun(findings, kSecond) && setUp(findings, ipv4Socket, kFirst, true) &&
                     setUp(findings, ipv4Socket, kSecond, true) &&
                     addIPv4(findings, ipv4Socket, kFirst, "10.99.0.1", "255.255.255.0") &&
                     addIPv4(findings, ipv4Socket, kSecond, "10.99.0.2", "255.255.255.0") &&
                     addIPv4Route(findings, ipv4Socket, "10.98.0.0", "255.255.255.0", firstDevice) &&
                     addIPv6(findings, ipv6Socket, kFirst, "fd00:99::1") &&
                     addIPv6(findings, ipv6Socket, kSecond, "fd00:99::2") &&
                     addIPv6Route(findings, ipv6Socket, "fd00:98::", kFirst);
  // The failed step has already left its reason in findings.
  if (!ready) return;

  const std::vector<IPv4Interface> interfaces = ipv4Interfaces();
  for (const IPv4Interface& entry : interfaces) {
    // Four places for two expected interfaces, so an unexpected one still shows up in the parent's
    // comparison while a long list cannot overrun the array.
    if (findings.interfaceCount == 4) break;
    PlainInterface& plain = findings.interfaces[findings.interfaceCount++];
    std::strncpy(plain.name, entry.name.c_str(), IF_NAMESIZE - 1);
    plain.address = entry.address;
    plain.netmask = entry.netmask;
  }
  // This form takes no list and looks at the interfaces of the system, here those of the
  // namespace.
  copyName(findings.sharingOfFirst, interfaceSharingSubnet(kFirst));
  copyName(findings.sharingOfSecond, interfaceSharingSubnet(kSecond));

  const unsigned first = if_nametoindex(kFirst);
  const unsigned second = if_nametoindex(kSecond);
  findings.ipv4ThroughOther = probe(mappedAddress("10.98.0.5"), second);
  // A 24-byte IPv6 address (no scope identifier) is one connect accepts.
  const sockaddr_in6 shortForm = mappedAddress("10.98.0.5");
  findings.ipv4ShortAddressThroughOther =
      probeRoute(reinterpret_cast<const sockaddr*>(&shortForm), offsetof(sockaddr_in6, sin6_scope_id), second);
  findings.ipv4ThroughOwn = probe(mappedAddress("10.98.0.5"), first);
  findings.ipv4OnSharedSubnet = probe(mappedAddress("10.99.0.7"), second);
  findings.ipv4Unrouted = probe(mappedAddress("10.97.0.5"), first);
  findings.ipv6ThroughOther = probe(ipv6Address("fd00:98::5"), second);
  findings.ipv6ThroughOwn = probe(ipv6Address("fd00:98::5"), first);
  if (const auto local = localAddressForPeer("10.98.0.5", 7000)) {
    std::strncpy(findings.localAddress, local->c_str(), sizeof findings.localAddress - 1);
  }
  // Done last, because taking the device down also removes its routes and would spoil the probes
  // above. The peer is the one that was ready before. If this step fails it fills skipReason, and
  // the whole test is skipped.
  if (setUp(findings, ipv4Socket, kSecond, false)) {
    findings.ipv4InterfaceDown = probe(mappedAddress("10.99.0.7"), second);
  }
}

TEST(RouteReadinessTest, PinnedInterfaceWithoutRouteInOwnNamespace) {
  int channel[2];
  ASSERT_EQ(pipe(channel), 0);
  // A separate process, because unshare changes the network of its caller and the test program
  // must keep its own.
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    close(channel[0]);
    auto findings = std::make_unique<NamespaceFindings>();
    exploreNamespace(*findings);
    // The struct is a few hundred bytes, well within what Linux writes to a pipe in one piece.
    const ssize_t written = write(channel[1], findings.get(), sizeof *findings);
    // _exit rather than exit, so that the child does not run the exit handlers or flush the output
    // buffers it inherited from the test program.
    _exit(written == static_cast<ssize_t>(sizeof *findings) ? 0 : 1);
  }
  // While the parent held its own write end open, read would never report the end of the pipe if
  // the child died early.
  close(channel[1]);
  static_assert(std::is_trivially_copyable_v<NamespaceFindings>);
  NamespaceFindings findings;
  size_t got = 0;
  // A read may deliver only part of the struct, so this goes on until it is complete. An
  // interrupted read is tried again; end of file or another error ends the loop, and the size
  // check below then fails.
  while (got < sizeof findings) {
    const ssize_t n = read(channel[0], reinterpret_cast<char*>(&findings) + got, sizeof findings - got);
    if (n <= 0 && !(n < 0 && errno == EINTR)) break;
    if (n > 0) got += static_cast<size_t>(n);
  }
  close(channel[0]);
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  ASSERT_EQ(got, sizeof findings);
  // Looked at only after the child has exited normally and every byte has arrived. A machine that
  // does not allow namespaces or TUN devices thus gives a skip, while a crashed child gives a
  // failure.
  if (findings.skipReason[0] != '\0') GTEST_SKIP() << findings.skipReason;

  std::vector<IPv4Interface> interfaces;
  for (int i = 0; i < findings.interfaceCount; ++i) {
    interfaces.push_back({findings.interfaces[i].name, findings.interfaces[i].address, findings.interfaces[i].netmask});
  }
  // Sorted by name so that the comparison does not depend on the order in which the system lists
  // the interfaces.
  std::sort(interfaces.begin(), interfaces.end(), [](const auto& a, const auto& b) { return a.name < b.name; });
  const std::vector<IPv4Interface> expected = {{kFirst, ip(10, 99, 0, 1), 0xFFFFFF00},
                                               {kSecond, ip(10, 99, 0, 2), 0xFFFFFF00}};
  EXPECT_EQ(interfaces, expected);
  EXPECT_STREQ(findings.sharingOfFirst, kSecond);
  EXPECT_STREQ(findings.sharingOfSecond, kFirst);

  // Linux would let a scoped IPv4 connect through here by assuming the peer
  // on-link; the probe must still see that no route leads out of ardvt1.
  EXPECT_EQ(findings.ipv4ThroughOther, RouteReadiness::noRoute);
  // Leaving off the scope identifier must not change the verdict.
  EXPECT_EQ(findings.ipv4ShortAddressThroughOther, RouteReadiness::noRoute);
  EXPECT_EQ(findings.ipv4ThroughOwn, RouteReadiness::ready);
  EXPECT_EQ(findings.ipv4OnSharedSubnet, RouteReadiness::ready);
  EXPECT_EQ(findings.ipv4Unrouted, RouteReadiness::noRoute);
  EXPECT_EQ(findings.ipv6ThroughOther, RouteReadiness::noRoute);
  EXPECT_EQ(findings.ipv6ThroughOwn, RouteReadiness::ready);
  EXPECT_EQ(findings.ipv4InterfaceDown, RouteReadiness::noRoute);
  // Unscoped, the system picks the address of the interface that routes there.
  EXPECT_STREQ(findings.localAddress, "10.99.0.1");
}

}  // namespace
}  // namespace ardvex::transport
