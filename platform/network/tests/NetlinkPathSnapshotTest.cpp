/*
 * Tests the steps from raw rtnetlink bytes to a finished path report without opening a socket or
 * reading sysfs. Hand-written snapshots go through buildNetworkPath and link and traits pairs
 * through classifyInterfaceType, while messages assembled by MessageBuilder go to the parsers.
 * Expected records are compared whole, so a stray byte in a gateway or a wrong flag fails a test.
 * The parser tests also cut messages short at each length, to show that damaged input gives
 * nothing.
 */
#include "platform/network/NetlinkPathSnapshot.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <net/if_arp.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <net/if.h>
#include <sys/socket.h>

#include <cstring>
#include <map>

namespace ardvex::platform {
namespace {

constexpr uint32_t kUpRunning = IFF_UP | IFF_RUNNING;

// Uses only the first 4 of the 16 bytes and leaves the rest zero. Records compare the whole array,
// so an expected IPv4 gateway matches only if the parser zeroes the tail too.
std::array<uint8_t, 16> ipv4(const char* text) {
  std::array<uint8_t, 16> out{};
  EXPECT_EQ(::inet_pton(AF_INET, text, out.data()), 1);
  return out;
}

std::array<uint8_t, 16> ipv6(const char* text) {
  std::array<uint8_t, 16> out{};
  EXPECT_EQ(::inet_pton(AF_INET6, text, out.data()), 1);
  return out;
}

// With the default hardware type a link counts as wiredEthernet unless its flags or traits say
// otherwise, which is why "eth0" needs no more than an index, a name and flags.
LinkRecord link(int index, std::string name, uint32_t flags, uint16_t hardwareType = ARPHRD_ETHER) {
  return {index, std::move(name), flags, hardwareType};
}

const LinkRecord kLoopback = link(1, "lo", kUpRunning | IFF_LOOPBACK, ARPHRD_LOOPBACK);

// A traits reader that knows only the names given to it.
InterfaceTraitsReader traitsOf(std::map<std::string, InterfaceTraits> known) {
  // The closure owns the map, so the reader stays valid after the argument is gone. A name that is
  // not in the map gets default traits, neither wireless nor wwan.
  return [known = std::move(known)](const std::string& name) {
    const auto found = known.find(name);
    return found == known.end() ? InterfaceTraits{} : found->second;
  };
}

TEST(NetlinkPathSnapshotTest, BuildsStatusInterfacesAndGateways) {
  struct Case {
    const char* name;
    NetlinkPathSnapshot snapshot;
    NetworkPath expected;
  };
  // Each snapshot lists links, addresses and default routes in that order, tied together by
  // interface index. In "up without carrier", eth0 has IFF_UP but not IFF_RUNNING, so it is left
  // out of the interfaces, and the IPv4 address on index 2 then has no available link to count
  // for: the result is unsatisfied with empty lists.
  const std::vector<Case> cases = {
      {"nothing at all", {}, {NetworkPathStatus::unsatisfied, {}, {}}},
      {"loopback alone never satisfies",
       {{kLoopback}, {{1, AF_INET, RT_SCOPE_HOST, 0}}, {}},
       {NetworkPathStatus::unsatisfied, {{NetworkInterfaceType::loopback, "lo"}}, {}}},
      {"running link with an IPv4 address",
       {{kLoopback, link(2, "eth0", kUpRunning)}, {{2, AF_INET, RT_SCOPE_UNIVERSE, 0}}, {}},
       {NetworkPathStatus::satisfied,
        {{NetworkInterfaceType::loopback, "lo"}, {NetworkInterfaceType::wiredEthernet, "eth0"}},
        {}}},
      {"up without carrier is not available",
       {{link(2, "eth0", IFF_UP)}, {{2, AF_INET, RT_SCOPE_UNIVERSE, 0}}, {}},
       {NetworkPathStatus::unsatisfied, {}, {}}},
      {"link-local IPv6 alone does not satisfy",
       {{link(2, "eth0", kUpRunning)}, {{2, AF_INET6, RT_SCOPE_LINK, 0}}, {}},
       {NetworkPathStatus::unsatisfied, {{NetworkInterfaceType::wiredEthernet, "eth0"}}, {}}},
      {"global IPv6 satisfies",
       {{link(2, "eth0", kUpRunning)}, {{2, AF_INET6, RT_SCOPE_UNIVERSE, IFA_F_PERMANENT}}, {}},
       {NetworkPathStatus::satisfied, {{NetworkInterfaceType::wiredEthernet, "eth0"}}, {}}},
      {"global IPv6 that failed duplicate detection does not",
       {{link(2, "eth0", kUpRunning)}, {{2, AF_INET6, RT_SCOPE_UNIVERSE, IFA_F_DADFAILED}}, {}},
       {NetworkPathStatus::unsatisfied, {{NetworkInterfaceType::wiredEthernet, "eth0"}}, {}}},
      {"default route alone satisfies and gives its gateway",
       {{link(2, "eth0", kUpRunning)}, {}, {{AF_INET, ipv4("192.168.1.1"), 2}}},
       {NetworkPathStatus::satisfied, {{NetworkInterfaceType::wiredEthernet, "eth0"}}, {"192.168.1.1:0"}}},
      {"default route through a link that is down is ignored",
       {{link(2, "eth0", IFF_UP)}, {}, {{AF_INET, ipv4("192.168.1.1"), 2}}},
       {NetworkPathStatus::unsatisfied, {}, {}}},
      {"IPv6 gateways, link-local with its zone",
       {{link(3, "wlan0", kUpRunning)},
        {},
        {{AF_INET6, ipv6("fe80::1"), 3}, {AF_INET6, ipv6("2001:db8::1"), 3}}},
       {NetworkPathStatus::satisfied,
        {{NetworkInterfaceType::wifi, "wlan0"}},
        {"[fe80::1%wlan0]:0", "[2001:db8::1]:0"}}},
      {"point-to-point default route has no gateway",
       {{link(4, "ppp0", kUpRunning | IFF_POINTOPOINT, ARPHRD_PPP)}, {}, {{AF_INET, std::nullopt, 4}}},
       {NetworkPathStatus::satisfied, {{NetworkInterfaceType::cellular, "ppp0"}}, {}}},
  };
  // Only wlan0 is marked wireless. It has the same Ethernet hardware type as eth0, so its wifi
  // result in the table comes from the traits alone.
  const auto traits = traitsOf({{"wlan0", {true, false}}});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(buildNetworkPath(c.snapshot, traits), c.expected);
  }
}

TEST(NetlinkPathSnapshotTest, ClassifiesInterfaceTypes) {
  struct Case {
    const char* name;
    LinkRecord link;
    InterfaceTraits traits;
    NetworkInterfaceType expected;
  };
  // The flags are 0 except for loopback, so the type must not depend on a link being up. Two rows
  // fix the order of the checks: wlan0 and wwp0s20 are both ARPHRD_ETHER, yet must come out as
  // wifi and cellular, so the traits have to be looked at before the Ethernet type.
  const std::vector<Case> cases = {
      {"loopback flag", link(1, "lo", IFF_LOOPBACK, ARPHRD_LOOPBACK), {}, NetworkInterfaceType::loopback},
      {"wireless ethernet-framed device", link(2, "wlan0", 0, ARPHRD_ETHER), {true, false}, NetworkInterfaceType::wifi},
      {"plain ethernet", link(3, "eth0", 0, ARPHRD_ETHER), {}, NetworkInterfaceType::wiredEthernet},
      {"ppp", link(4, "ppp0", 0, ARPHRD_PPP), {}, NetworkInterfaceType::cellular},
      {"raw-ip modem", link(5, "wwan0", 0, 519), {}, NetworkInterfaceType::cellular},
      {"wwan device type", link(6, "wwp0s20", 0, ARPHRD_ETHER), {false, true}, NetworkInterfaceType::cellular},
      {"tunnel without link layer", link(7, "wg0", 0, ARPHRD_NONE), {}, NetworkInterfaceType::other},
      {"gre", link(8, "gre0", 0, ARPHRD_IPGRE), {}, NetworkInterfaceType::other},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(classifyInterfaceType(c.link, c.traits), c.expected);
  }
}

// Builds one rtnetlink message as the kernel lays it out.
class MessageBuilder {
 public:
  // Room for the netlink header is set aside first and the fixed struct follows it. nlmsg_len
  // stays 0 until finish, because the size is not known before the last attribute. Fixed is copied
  // byte by byte, so it has to be a plain kernel struct.
  template <class Fixed>
  MessageBuilder(uint16_t type, const Fixed& fixed) : bytes_(sizeof(nlmsghdr)) {
    nlmsghdr header{};
    header.nlmsg_type = type;
    std::memcpy(bytes_.data(), &header, sizeof(header));
    appendRaw(&fixed, sizeof(fixed));
  }

  // rta_len covers the 4-byte header and the value but not the padding after it. The name "eth5"
  // with its terminating zero is 5 bytes, so rta_len is 9 while the attribute takes up 12 bytes.
  MessageBuilder& attribute(uint16_t type, const void* value, size_t length) {
    rtattr header{static_cast<unsigned short>(sizeof(rtattr) + length), type};
    appendRaw(&header, sizeof(header));
    appendRaw(value, length);
    return *this;
  }
  MessageBuilder& u32(uint16_t type, uint32_t value) { return attribute(type, &value, sizeof(value)); }
  MessageBuilder& text(uint16_t type, const char* value) { return attribute(type, value, std::strlen(value) + 1); }
  MessageBuilder& raw(const std::vector<uint8_t>& value) {
    appendRaw(value.data(), value.size());
    return *this;
  }

  // Must come last in a chain: the length it writes counts only what has been appended so far,
  // padding included.
  std::vector<uint8_t> finish() {
    const uint32_t length = static_cast<uint32_t>(bytes_.size());
    std::memcpy(bytes_.data(), &length, sizeof(length));  // nlmsg_len comes first
    return bytes_;
  }

 private:
  void appendRaw(const void* data, size_t length) {
    const auto* begin = static_cast<const uint8_t*>(data);
    bytes_.insert(bytes_.end(), begin, begin + length);
    // Rounds the size up to a multiple of 4 with zero bytes, 9 becoming 12, so that the next
    // attribute starts where a netlink reader looks for it.
    bytes_.resize((bytes_.size() + 3) & ~size_t{3});
  }
  std::vector<uint8_t> bytes_;
};

// rtm_dst_len stays 0, and a destination prefix of length zero is what makes this a default route.
// Tests change one field of the result to get a route that must be ignored.
rtmsg defaultRoute(uint8_t family = AF_INET) {
  rtmsg route{};
  route.rtm_family = family;
  route.rtm_table = RT_TABLE_MAIN;
  route.rtm_type = RTN_UNICAST;
  return route;
}

TEST(NetlinkPathSnapshotTest, ParsesDefaultRoutesOfTheMainTableOnly) {
  const auto gateway = ipv4("10.0.0.1");
  const std::vector<uint8_t> plain =
      MessageBuilder(RTM_NEWROUTE, defaultRoute()).u32(RTA_TABLE, RT_TABLE_MAIN).attribute(RTA_GATEWAY, gateway.data(), 4).u32(RTA_OIF, 7).finish();
  // Only 4 gateway bytes were sent, so equality also requires the other 12 bytes of the parsed
  // array to be zero.
  EXPECT_EQ(parseDefaultRouteMessage(plain), (std::vector<DefaultRouteRecord>{{AF_INET, gateway, 7}}));

  rtmsg subnet = defaultRoute();
  subnet.rtm_dst_len = 24;
  rtmsg unreachable = defaultRoute(AF_INET6);
  unreachable.rtm_type = RTN_UNREACHABLE;
  struct Case {
    const char* name;
    std::vector<uint8_t> message;
  };
  const std::vector<Case> ignored = {
      {"not a default route", MessageBuilder(RTM_NEWROUTE, subnet).u32(RTA_OIF, 7).finish()},
      {"unreachable default", MessageBuilder(RTM_NEWROUTE, unreachable).u32(RTA_OIF, 1).finish()},
      // rtm_table says main, the full table number says otherwise.
      {"policy-routing table", MessageBuilder(RTM_NEWROUTE, defaultRoute()).u32(RTA_TABLE, 1000).u32(RTA_OIF, 7).finish()},
      {"address message", MessageBuilder(RTM_NEWADDR, defaultRoute()).finish()},
  };
  // Each message breaks one condition. The last has the body of a valid default route under the
  // type RTM_NEWADDR, so it can be refused only by its message type.
  for (const Case& c : ignored) {
    SCOPED_TRACE(c.name);
    EXPECT_TRUE(parseDefaultRouteMessage(c.message).empty());
  }

  // A 16-byte gateway on an IPv4 route is not an address: the route stays,
  // without a gateway.
  const auto wrongSize = MessageBuilder(RTM_NEWROUTE, defaultRoute()).attribute(RTA_GATEWAY, gateway.data(), 16).u32(RTA_OIF, 7).finish();
  EXPECT_EQ(parseDefaultRouteMessage(wrongSize), (std::vector<DefaultRouteRecord>{{AF_INET, std::nullopt, 7}}));

  // Every truncated prefix is refused, never read past.
  for (size_t length = 0; length < plain.size(); ++length) {
    // The full message is 52 bytes: 16 of header, 12 of rtmsg and three attributes of 8. The
    // prefix of 44 bytes ends exactly between two attributes and looks well formed but for
    // nlmsg_len, which still says 52; without that check it would pass as a route with no output
    // link.
    SCOPED_TRACE(length);
    EXPECT_TRUE(parseDefaultRouteMessage(std::span(plain.data(), length)).empty());
  }
}

TEST(NetlinkPathSnapshotTest, ParsesEachNextHopOfAMultipathDefaultRoute) {
  const auto first = ipv6("fe80::1");
  const auto second = ipv6("fe80::2");
  std::vector<uint8_t> hops;
  for (const auto& [gateway, index] : {std::pair{first, 3}, std::pair{second, 4}}) {
    rtnexthop hop{};
    // The length spans the hop's own header and its nested gateway attribute, 8 + 4 + 16 = 28
    // bytes, and a reader steps by it to find the next hop. As 28 is a multiple of 4, the second
    // hop follows with no padding.
    hop.rtnh_len = static_cast<unsigned short>(sizeof(rtnexthop) + sizeof(rtattr) + 16);
    hop.rtnh_ifindex = index;
    rtattr header{static_cast<unsigned short>(sizeof(rtattr) + 16), RTA_GATEWAY};
    const auto* hopBytes = reinterpret_cast<const uint8_t*>(&hop);
    hops.insert(hops.end(), hopBytes, hopBytes + sizeof(hop));
    const auto* headerBytes = reinterpret_cast<const uint8_t*>(&header);
    hops.insert(hops.end(), headerBytes, headerBytes + sizeof(header));
    hops.insert(hops.end(), gateway.begin(), gateway.end());
  }
  // The route has no RTA_GATEWAY or RTA_OIF of its own, so both values of each record must come
  // from inside the hops, in their order.
  const auto message =
      MessageBuilder(RTM_NEWROUTE, defaultRoute(AF_INET6)).attribute(RTA_MULTIPATH, hops.data(), hops.size()).finish();
  EXPECT_EQ(parseDefaultRouteMessage(message),
            (std::vector<DefaultRouteRecord>{{AF_INET6, first, 3}, {AF_INET6, second, 4}}));
}

TEST(NetlinkPathSnapshotTest, ParsesLinksAndAddresses) {
  ifinfomsg info{};
  info.ifi_index = 5;
  info.ifi_type = ARPHRD_ETHER;
  info.ifi_flags = IFF_UP | IFF_RUNNING;
  // The MTU comes before the name, so the parser has to step over an attribute it does not need.
  // The terminating zero sent with the name must not end up in the string.
  const auto linkMessage = MessageBuilder(RTM_NEWLINK, info).u32(IFLA_MTU, 1500).text(IFLA_IFNAME, "eth5").finish();
  EXPECT_EQ(parseLinkMessage(linkMessage), link(5, "eth5", IFF_UP | IFF_RUNNING));
  EXPECT_FALSE(parseLinkMessage(MessageBuilder(RTM_NEWLINK, info).u32(IFLA_MTU, 1500).finish()).has_value())
      << "a link without a name is useless to a report";
  for (size_t length = 0; length < linkMessage.size(); ++length) {
    SCOPED_TRACE(length);
    EXPECT_FALSE(parseLinkMessage(std::span(linkMessage.data(), length)).has_value());
  }

  // An attribute claiming more bytes than the message holds.
  auto overlong = linkMessage;
  // The 8 bytes are the MTU attribute, a 4-byte header and a 4-byte value, which puts the name
  // attribute at 16 + 16 + 8 = 40.
  const size_t nameAttribute = sizeof(nlmsghdr) + sizeof(ifinfomsg) + 8;
  // Changes the first byte of rta_len. On a little-endian machine 9 becomes 255, with only 12
  // bytes left in the message.
  overlong[nameAttribute] = 0xff;
  EXPECT_FALSE(parseLinkMessage(overlong).has_value());

  ifaddrmsg address{};
  address.ifa_family = AF_INET6;
  address.ifa_scope = RT_SCOPE_UNIVERSE;
  address.ifa_index = 5;
  address.ifa_flags = IFA_F_PERMANENT;
  // The 32-bit flags attribute wins over the header's 8-bit copy.
  const auto addressMessage = MessageBuilder(RTM_NEWADDR, address).u32(IFA_FLAGS, IFA_F_PERMANENT | IFA_F_DADFAILED | IFA_F_NOPREFIXROUTE).finish();
  // IFA_F_NOPREFIXROUTE does not fit in the header's 8 bits, so it can only have come from the
  // attribute. The message holds no address bytes, as the record keeps none.
  EXPECT_EQ(parseAddressMessage(addressMessage),
            (AddressRecord{5, AF_INET6, RT_SCOPE_UNIVERSE, IFA_F_PERMANENT | IFA_F_DADFAILED | IFA_F_NOPREFIXROUTE}));
}

}  // namespace
}  // namespace ardvex::platform
