/*
 * Turns the kernel's rtnetlink dumps of links, addresses and routes into a snapshot, and a
 * snapshot into the path report that is handed to clients. The reader sends three dump requests in
 * turn on one socket, and each answer message passes through its parser, which checks lengths
 * before it reads and drops what it cannot use. Building the report is a separate step that needs
 * no socket: it joins addresses and default routes to links by interface index, and asks a
 * supplied function for the traits that netlink does not give. The caller keeps the sequence
 * counter between reads, since it tells fresh answers from late ones.
 */
#include "platform/network/NetlinkPathSnapshot.h"

#include <arpa/inet.h>
#include <net/if_arp.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <unordered_map>
#include <unordered_set>

// ARPHRD_RAWIP is newer than some libc headers; its value is fixed by the
// kernel ABI.
#ifndef ARPHRD_RAWIP
#define ARPHRD_RAWIP 519
#endif

namespace ardvex::platform {
namespace {

// rtnetlink aligns messages and attributes to 4 bytes (NLMSG_ALIGNTO,
// RTA_ALIGNTO). Everything is copied out with memcpy: the receive buffer
// makes no alignment promise for the kernel's structures.
constexpr size_t kAlignment = 4;
constexpr size_t kHeaderBytes = sizeof(nlmsghdr);
constexpr size_t kAttributeHeaderBytes = sizeof(rtattr);
// Large enough for one whole datagram of a dump (the kernel fills at most
// 32 KiB per dump datagram).
constexpr size_t kReceiveBufferBytes = 64 * 1024;
// Full rounds of all three dumps, not retries of a single one.
constexpr int kDumpAttempts = 3;

// Rounds up to a multiple of 4: 5 becomes 8, while 8 stays 8.
constexpr size_t aligned(size_t n) { return (n + kAlignment - 1) & ~(kAlignment - 1); }

// The offset is compared first, so the subtraction cannot wrap. On false, out is left as it was.
template <class T>
bool copyOut(std::span<const uint8_t> bytes, size_t offset, T& out) {
  if (offset > bytes.size() || bytes.size() - offset < sizeof(T)) return false;
  std::memcpy(&out, bytes.data() + offset, sizeof(T));
  return true;
}

// Calls visit(type, value) for each attribute of `bytes`. False when an
// attribute's length runs outside `bytes`.
template <class Visit>
bool forEachAttribute(std::span<const uint8_t> bytes, Visit visit) {
  size_t offset = 0;
  // Fewer than four bytes left cannot hold an attribute header; they are ignored and do not make
  // the list malformed.
  while (bytes.size() - offset >= kAttributeHeaderBytes) {
    rtattr attribute{};
    copyOut(bytes, offset, attribute);
    // A length below the header size would make the value length wrap and could keep the loop from
    // moving on.
    if (attribute.rta_len < kAttributeHeaderBytes || attribute.rta_len > bytes.size() - offset) return false;
    // The mask strips the nested and byte-order flag bits, so that visitors can compare plain
    // attribute types.
    visit(static_cast<uint16_t>(attribute.rta_type & NLA_TYPE_MASK),
          bytes.subspan(offset + kAttributeHeaderBytes, attribute.rta_len - kAttributeHeaderBytes));
    // An rta_len of 7 means 3 value bytes, and the next attribute starts 8 bytes on. The last
    // attribute may lack its padding; the cap keeps offset from passing the end, where the
    // subtraction in the loop condition would wrap.
    offset = std::min(bytes.size(), offset + aligned(attribute.rta_len));
  }
  return true;
}

// The message after its netlink header, or nothing when the message is of
// another type or its length does not fit.
std::optional<std::span<const uint8_t>> messageBody(std::span<const uint8_t> message, uint16_t type) {
  nlmsghdr header{};
  if (!copyOut(message, 0, header)) return std::nullopt;
  if (header.nlmsg_type != type || header.nlmsg_len < kHeaderBytes || header.nlmsg_len > message.size()) {
    return std::nullopt;
  }
  // Cut to nlmsg_len, so bytes after the message are never taken for attributes.
  return message.subspan(kHeaderBytes, header.nlmsg_len - kHeaderBytes);
}

// Accepts a longer value and reads its first four bytes, in host order as rtnetlink sends them.
std::optional<uint32_t> u32Value(std::span<const uint8_t> value) {
  uint32_t out = 0;
  if (value.size() < sizeof(out)) return std::nullopt;
  std::memcpy(&out, value.data(), sizeof(out));
  return out;
}

// The length must match the family exactly, 4 or 16 bytes. An IPv4 gateway fills the first 4 bytes
// and the rest stay zero.
std::optional<std::array<uint8_t, 16>> gatewayValue(int family, std::span<const uint8_t> value) {
  const size_t expected = family == AF_INET ? 4 : 16;
  if (value.size() != expected) return std::nullopt;
  std::array<uint8_t, 16> out{};
  std::memcpy(out.data(), value.data(), expected);
  return out;
}

// IFF_UP is the administrative setting and IFF_RUNNING the operational state; an enabled port with
// no cable usually has only the first.
bool isAvailable(const LinkRecord& link) { return (link.flags & IFF_UP) != 0 && (link.flags & IFF_RUNNING) != 0; }

// Scope values grow as reach shrinks: global is 0, link 253, host 254. The comparison therefore
// drops fe80 addresses, which an IPv6 link has even without a router. IFA_F_DADFAILED marks an
// address found to be a duplicate on the link. An IPv4 address counts whatever its scope or flags.
bool isUsableAddress(const AddressRecord& address) {
  if (address.family == AF_INET) return true;
  if (address.family != AF_INET6) return false;
  return address.scope < RT_SCOPE_LINK && (address.flags & IFA_F_DADFAILED) == 0;
}

bool fileContainsLine(const std::filesystem::path& path, std::string_view wanted) {
  std::ifstream in(path);
  std::string line;
  while (std::getline(in, line)) {
    if (line == wanted) return true;
  }
  return false;
}

// Interrupted means the dump ran to its end but the kernel flagged a change during it, so its
// records exist but may not agree. Failed means the answer was not received in full.
enum class DumpResult { complete, interrupted, failed };

// Takes the error as an argument because netlink also reports errors inside messages, where errno
// is not set.
std::string errnoText(std::string_view what, int error) {
  return std::string(what) + ": " + std::strerror(error);
}

// Sends one dump request and hands each answer message to `onMessage`.
template <class Fixed, class OnMessage>
DumpResult dump(int fd, uint16_t type, const Fixed& fixed, uint32_t sequence, OnMessage onMessage,
                std::string& failure) {
  // Zero-filled, so any padding after the fixed part is sent as zeros. A link request is 16 header
  // bytes plus 16 for ifinfomsg, 32 in all.
  std::array<uint8_t, kHeaderBytes + aligned(sizeof(Fixed))> request{};
  nlmsghdr header{};
  header.nlmsg_len = static_cast<uint32_t>(request.size());
  header.nlmsg_type = type;
  header.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
  header.nlmsg_seq = sequence;
  std::memcpy(request.data(), &header, sizeof(header));
  std::memcpy(request.data() + kHeaderBytes, &fixed, sizeof(fixed));

  // nl_pid stays 0, which addresses the kernel.
  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  for (;;) {
    const ssize_t sent =
        ::sendto(fd, request.data(), request.size(), 0, reinterpret_cast<const sockaddr*>(&kernel), sizeof(kernel));
    if (sent >= 0) break;
    if (errno == EINTR) continue;
    failure = errnoText("netlink dump request", errno);
    return DumpResult::failed;
  }

  std::vector<uint8_t> buffer(kReceiveBufferBytes);
  bool interrupted = false;
  // A dump may span many datagrams, so reading goes on until NLMSG_DONE, an error message or a
  // failed receive. With a receive time-out set on the socket, a missing answer ends here as a
  // failure instead of blocking forever.
  for (;;) {
    sockaddr_nl from{};
    iovec vector{buffer.data(), buffer.size()};
    msghdr messageHeader{};
    messageHeader.msg_name = &from;
    messageHeader.msg_namelen = sizeof(from);
    messageHeader.msg_iov = &vector;
    messageHeader.msg_iovlen = 1;
    const ssize_t received = ::recvmsg(fd, &messageHeader, 0);
    if (received < 0) {
      if (errno == EINTR) continue;
      failure = errnoText("netlink dump", errno);
      return DumpResult::failed;
    }
    if (from.nl_pid != 0) continue;  // only the kernel answers dumps
    // A cut datagram has lost messages, and going on would pass off a partial list as complete.
    if ((messageHeader.msg_flags & MSG_TRUNC) != 0) {
      failure = "netlink dump: datagram truncated";
      return DumpResult::failed;
    }
    const std::span<const uint8_t> datagram(buffer.data(), static_cast<size_t>(received));
    size_t offset = 0;
    while (datagram.size() - offset >= kHeaderBytes) {
      nlmsghdr message{};
      copyOut(datagram, offset, message);
      if (message.nlmsg_len < kHeaderBytes || message.nlmsg_len > datagram.size() - offset) break;
      const auto whole = datagram.subspan(offset, message.nlmsg_len);
      // Advanced before the checks below, so that skipping a message with continue still moves to
      // the next one. The cap allows for a last message without padding.
      offset = std::min(datagram.size(), offset + aligned(message.nlmsg_len));
      // Answers to an earlier dump that timed out are not ours.
      if (message.nlmsg_seq != sequence) continue;
      // The flag may be on one message only, so it is remembered until the end. It is read before
      // the NLMSG_DONE test because the final message can carry it too.
      if ((message.nlmsg_flags & NLM_F_DUMP_INTR) != 0) interrupted = true;
      if (message.nlmsg_type == NLMSG_DONE) return interrupted ? DumpResult::interrupted : DumpResult::complete;
      if (message.nlmsg_type == NLMSG_ERROR) {
        nlmsgerr error{};
        // The kernel sends a negative errno, hence the sign change below; a message too short to
        // hold one is reported as EPROTO.
        if (!copyOut(whole, kHeaderBytes, error)) error.error = -EPROTO;
        failure = errnoText("netlink dump", -error.error);
        return DumpResult::failed;
      }
      onMessage(whole);
    }
  }
}

}  // namespace

// The name is used as a single path component, so empty, dot and slash names give default traits
// without touching the file system. A device that is gone or unreadable also gives false for both
// traits.
InterfaceTraits readSysfsInterfaceTraits(const std::string& interfaceName) {
  if (interfaceName.empty() || interfaceName == "." || interfaceName == ".." ||
      interfaceName.find('/') != std::string::npos) {
    return {};
  }
  const std::filesystem::path device = std::filesystem::path("/sys/class/net") / interfaceName;
  std::error_code error;
  InterfaceTraits traits;
  // Three signs are tried because drivers differ in which they provide; any one is enough. The
  // error_code overloads keep a lookup failure from throwing.
  traits.wireless = std::filesystem::exists(device / "wireless", error) ||
                    std::filesystem::exists(device / "phy80211", error) ||
                    fileContainsLine(device / "uevent", "DEVTYPE=wlan");
  traits.wwan = fileContainsLine(device / "uevent", "DEVTYPE=wwan");
  return traits;
}

// The order of tests decides. Wi-Fi and many mobile broadband devices also report ARPHRD_ETHER, so
// a wlan0 with that hardware type must meet the wireless test first or it would count as wired.
NetworkInterfaceType classifyInterfaceType(const LinkRecord& link, const InterfaceTraits& traits) {
  if ((link.flags & IFF_LOOPBACK) != 0 || link.hardwareType == ARPHRD_LOOPBACK) return NetworkInterfaceType::loopback;
  if (traits.wireless) return NetworkInterfaceType::wifi;
  if (traits.wwan || link.hardwareType == ARPHRD_PPP || link.hardwareType == ARPHRD_RAWIP) {
    return NetworkInterfaceType::cellular;
  }
  if (link.hardwareType == ARPHRD_ETHER) return NetworkInterfaceType::wiredEthernet;
  return NetworkInterfaceType::other;
}

std::string gatewayEndpointText(int family, const std::array<uint8_t, 16>& gateway, const std::string& zoneName) {
  char text[INET6_ADDRSTRLEN] = {};
  if (family == AF_INET) {
    ::inet_ntop(AF_INET, gateway.data(), text, sizeof(text));
    return std::string(text) + ":0";
  }
  ::inet_ntop(AF_INET6, gateway.data(), text, sizeof(text));
  std::string out = "[";
  out += text;
  // fe80::/10 addresses mean nothing without the link they belong to.
  if (gateway[0] == 0xfe && (gateway[1] & 0xc0) == 0x80) {
    out += '%';
    out += zoneName;
  }
  out += "]:0";
  return out;
}

NetworkPath buildNetworkPath(const NetlinkPathSnapshot& snapshot, const InterfaceTraitsReader& traits) {
  std::unordered_map<int, const LinkRecord*> linksByIndex;
  // The map points into the snapshot, which must stay unchanged during this call. For a repeated
  // index, emplace keeps the first link.
  for (const LinkRecord& link : snapshot.links) linksByIndex.emplace(link.index, &link);
  const auto availableLink = [&](int index) -> const LinkRecord* {
    const auto found = linksByIndex.find(index);
    return found != linksByIndex.end() && isAvailable(*found->second) ? found->second : nullptr;
  };

  NetworkPath path;
  std::unordered_set<int> connected;  // available non-loopback links that can carry traffic
  for (const LinkRecord& link : snapshot.links) {
    if (!isAvailable(link)) continue;
    // Loopback is known from its flag, so the traits reader is not called for it.
    const InterfaceTraits linkTraits = (link.flags & IFF_LOOPBACK) != 0 ? InterfaceTraits{} : traits(link.name);
    path.interfaces.push_back({classifyInterfaceType(link, linkTraits), link.name});
  }
  for (const AddressRecord& address : snapshot.addresses) {
    const LinkRecord* link = availableLink(address.index);
    if (link != nullptr && (link->flags & IFF_LOOPBACK) == 0 && isUsableAddress(address)) connected.insert(link->index);
  }
  for (const DefaultRouteRecord& route : snapshot.defaultRoutes) {
    const LinkRecord* link = availableLink(route.outputIndex);
    // Index 0 means the route named no output link; its gateway is still listed, but it marks no
    // link as connected. A route through a known index whose link is missing or down is dropped.
    if (route.outputIndex != 0 && link == nullptr) continue;
    // A default route is enough without a usable address, so a link with only a link-local IPv6
    // address counts once it has one.
    if (link != nullptr && (link->flags & IFF_LOOPBACK) == 0) connected.insert(link->index);
    if (route.gateway) {
      const std::string zone = link != nullptr ? link->name : std::to_string(route.outputIndex);
      path.gateways.push_back(gatewayEndpointText(route.family, *route.gateway, zone));
    }
  }
  path.status = connected.empty() ? NetworkPathStatus::unsatisfied : NetworkPathStatus::satisfied;
  return path;
}

// A link needs a name, since the report and the sysfs lookup both use it; without one, or with a
// malformed attribute list, the record is dropped.
std::optional<LinkRecord> parseLinkMessage(std::span<const uint8_t> message) {
  const auto body = messageBody(message, RTM_NEWLINK);
  ifinfomsg info{};
  if (!body || !copyOut(*body, 0, info)) return std::nullopt;
  LinkRecord link;
  link.index = info.ifi_index;
  link.flags = info.ifi_flags;
  link.hardwareType = info.ifi_type;
  bool named = false;
  const bool wellFormed = forEachAttribute(body->subspan(aligned(sizeof(info))), [&](uint16_t type, auto value) {
    if (type != IFLA_IFNAME) return;
    // IFLA_IFNAME normally ends in a zero byte. Searching within the value stops there, or at its
    // end if there is none.
    const auto end = std::find(value.begin(), value.end(), uint8_t{0});
    link.name.assign(value.begin(), end);
    named = !link.name.empty();
  });
  if (!wellFormed || !named) return std::nullopt;
  return link;
}

// Keeps addresses of every family and state; whether one is usable is decided when the report is
// built.
std::optional<AddressRecord> parseAddressMessage(std::span<const uint8_t> message) {
  const auto body = messageBody(message, RTM_NEWADDR);
  ifaddrmsg info{};
  if (!body || !copyOut(*body, 0, info)) return std::nullopt;
  AddressRecord address;
  address.index = static_cast<int>(info.ifa_index);
  address.family = info.ifa_family;
  address.scope = info.ifa_scope;
  address.flags = info.ifa_flags;
  const bool wellFormed = forEachAttribute(body->subspan(aligned(sizeof(info))), [&](uint16_t type, auto value) {
    // IFA_FLAGS carries all 32 flag bits; the header's byte only the low 8.
    if (type == IFA_FLAGS) address.flags = u32Value(value).value_or(address.flags);
  });
  if (!wellFormed) return std::nullopt;
  return address;
}

// Returns one record per next hop, so a multipath route can give several, and an empty list for
// anything but a unicast default route in the main table.
std::vector<DefaultRouteRecord> parseDefaultRouteMessage(std::span<const uint8_t> message) {
  const auto body = messageBody(message, RTM_NEWROUTE);
  rtmsg info{};
  if (!body || !copyOut(*body, 0, info)) return {};
  // A destination prefix length of 0 is what makes a route a default one. Unreachable and
  // blackhole defaults have another type and must not look like a way out.
  if ((info.rtm_family != AF_INET && info.rtm_family != AF_INET6) || info.rtm_dst_len != 0 ||
      info.rtm_type != RTN_UNICAST) {
    return {};
  }
  uint32_t table = info.rtm_table;
  int outputIndex = 0;
  std::optional<std::array<uint8_t, 16>> gateway;
  std::vector<DefaultRouteRecord> nextHops;
  // Attributes may come in any order, so table, gateway and output link are only collected here
  // and judged after the walk.
  bool wellFormed = forEachAttribute(body->subspan(aligned(sizeof(info))), [&](uint16_t type, auto value) {
    switch (type) {
      case RTA_TABLE:  // the full table number; rtm_table holds only 8 bits
        table = u32Value(value).value_or(table);
        break;
      case RTA_OIF:
        outputIndex = static_cast<int>(u32Value(value).value_or(0));
        break;
      case RTA_GATEWAY:
        gateway = gatewayValue(info.rtm_family, value);
        break;
      case RTA_MULTIPATH: {
        // A list of rtnexthop records, each followed by its own attributes.
        size_t offset = 0;
        while (value.size() - offset >= sizeof(rtnexthop)) {
          rtnexthop hop{};
          copyOut(value, offset, hop);
          if (hop.rtnh_len < sizeof(rtnexthop) || hop.rtnh_len > value.size() - offset) break;
          DefaultRouteRecord record{info.rtm_family, std::nullopt, hop.rtnh_ifindex};
          // A hop's attributes start after its aligned 8-byte header. With rtnh_len 16, the 8
          // bytes left hold one gateway attribute: 4 of header and 4 of IPv4 address.
          forEachAttribute(value.subspan(offset + aligned(sizeof(rtnexthop)), hop.rtnh_len - aligned(sizeof(rtnexthop))),
                           [&](uint16_t hopType, auto hopValue) {
                             if (hopType == RTA_GATEWAY) record.gateway = gatewayValue(info.rtm_family, hopValue);
                           });
          nextHops.push_back(record);
          offset = std::min(value.size(), offset + aligned(hop.rtnh_len));
        }
        break;
      }
      default:
        break;
    }
  });
  if (!wellFormed || table != RT_TABLE_MAIN) return {};
  // A route without next-hop records becomes one record from its top-level attributes. With no
  // gateway, as on a point-to-point link, the record still names the output link.
  if (nextHops.empty()) nextHops.push_back({info.rtm_family, gateway, outputIndex});
  return nextHops;
}

// Returns nothing as soon as one dump fails, with the reason in failure. Each dump takes a new
// sequence number, at most nine per call, and the caller must keep the counter so that late
// answers to an earlier request do not match a new one.
std::optional<NetlinkPathSnapshot> readNetlinkPathSnapshot(int fd, uint32_t& sequence, std::string& failure) {
  NetlinkPathSnapshot snapshot;
  for (int attempt = 0; attempt < kDumpAttempts; ++attempt) {
    // Starts each round empty; otherwise a repeated round would list records twice.
    snapshot = {};
    bool interrupted = false;
    // Notes an interruption but lets the round go on; only a failed dump makes it return false.
    const auto account = [&](DumpResult result) {
      if (result == DumpResult::interrupted) interrupted = true;
      return result != DumpResult::failed;
    };
    ifinfomsg linkRequest{};
    linkRequest.ifi_family = AF_UNSPEC;
    if (!account(dump(fd, RTM_GETLINK, linkRequest, ++sequence,
                      [&](std::span<const uint8_t> message) {
                        if (auto link = parseLinkMessage(message)) snapshot.links.push_back(std::move(*link));
                      },
                      failure))) {
      return std::nullopt;
    }
    ifaddrmsg addressRequest{};
    addressRequest.ifa_family = AF_UNSPEC;
    if (!account(dump(fd, RTM_GETADDR, addressRequest, ++sequence,
                      [&](std::span<const uint8_t> message) {
                        if (auto address = parseAddressMessage(message)) snapshot.addresses.push_back(*address);
                      },
                      failure))) {
      return std::nullopt;
    }
    rtmsg routeRequest{};
    routeRequest.rtm_family = AF_UNSPEC;
    if (!account(dump(fd, RTM_GETROUTE, routeRequest, ++sequence,
                      [&](std::span<const uint8_t> message) {
                        for (const auto& route : parseDefaultRouteMessage(message)) {
                          snapshot.defaultRoutes.push_back(route);
                        }
                      },
                      failure))) {
      return std::nullopt;
    }
    // An interrupted dump may mix states from before and after a change;
    // the change itself arrives as an event and asks for another report,
    // so after the last attempt the mixed snapshot is still worth giving.
    if (!interrupted) break;
  }
  return snapshot;
}

}  // namespace ardvex::platform
