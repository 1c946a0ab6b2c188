#include "ArdvexCore/transport/RouteReadiness.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <net/if.h>
#include <netdb.h>
#include <netinet/in.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cstddef>
#include <cerrno>
#include <cstring>
#include <utility>

namespace ardvex::transport {
namespace {

// Closes the descriptor on every return path.
class OwnedDescriptor {
 public:
  explicit OwnedDescriptor(int fd) : fd_(fd) {}
  ~OwnedDescriptor() {
    if (fd_ >= 0) ::close(fd_);
  }
  OwnedDescriptor(OwnedDescriptor&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  OwnedDescriptor& operator=(OwnedDescriptor&&) = delete;
  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }

 private:
  int fd_;
};

OwnedDescriptor dualStackUDPSocket() {
  OwnedDescriptor fd(::socket(AF_INET6, SOCK_DGRAM | SOCK_CLOEXEC, IPPROTO_UDP));
  if (fd.valid()) {
    const int off = 0;
    (void)::setsockopt(fd.get(), IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off);
  }
  return fd;
}

// The errors with which Linux refuses a route: no usable source address, no
// network route, no host route.
RouteReadiness readinessForError(int error) {
  switch (error) {
    case EADDRNOTAVAIL:
    case ENETUNREACH:
    case EHOSTUNREACH:
      return RouteReadiness::noRoute;
    default:
      return RouteReadiness::unknown;
  }
}

// The IPv4 address of a plain or IPv4-mapped destination.
std::optional<in_addr> ipv4Destination(const sockaddr* address, socklen_t length) {
  if (address->sa_family == AF_INET && length >= sizeof(sockaddr_in)) {
    sockaddr_in v4{};
    std::memcpy(&v4, address, sizeof v4);
    return v4.sin_addr;
  }
  // connect takes IPv6 addresses without the scope identifier (24 bytes) too.
  constexpr socklen_t kIPv6WithoutScope = offsetof(sockaddr_in6, sin6_addr) + sizeof(in6_addr);
  if (address->sa_family == AF_INET6 && length >= kIPv6WithoutScope) {
    sockaddr_in6 v6{};
    std::memcpy(&v6, address, std::min<size_t>(length, sizeof v6));
    if (!IN6_IS_ADDR_V4MAPPED(&v6.sin6_addr)) return std::nullopt;
    in_addr v4{};
    std::memcpy(&v4, &v6.sin6_addr.s6_addr[12], sizeof v4);
    return v4;
  }
  return std::nullopt;
}

void appendAttribute(std::vector<unsigned char>& message, uint16_t type, const void* data, size_t size) {
  rtattr attribute{};
  attribute.rta_type = type;
  attribute.rta_len = static_cast<unsigned short>(RTA_LENGTH(size));
  const size_t at = message.size();
  message.resize(at + RTA_SPACE(size), 0);
  std::memcpy(message.data() + at, &attribute, sizeof attribute);
  std::memcpy(message.data() + at + RTA_LENGTH(0), data, size);
}

// Asks the kernel for the routing-table entry an IPv4 lookup through
// `interfaceIndex` matches. RTM_F_FIB_MATCH makes the kernel answer with the
// entry itself, and so fail where a scoped connect would only have assumed
// the peer on-link.
RouteReadiness ipv4TableRoute(in_addr destination, unsigned interfaceIndex) {
  OwnedDescriptor fd(::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE));
  if (!fd.valid()) return RouteReadiness::unknown;

  constexpr uint32_t kSequence = 1;
  nlmsghdr header{};
  header.nlmsg_type = RTM_GETROUTE;
  header.nlmsg_flags = NLM_F_REQUEST;
  header.nlmsg_seq = kSequence;
  rtmsg route{};
  route.rtm_family = AF_INET;
  route.rtm_dst_len = 32;
  route.rtm_flags = RTM_F_FIB_MATCH;

  std::vector<unsigned char> request(NLMSG_SPACE(sizeof route), 0);
  std::memcpy(request.data() + NLMSG_LENGTH(0), &route, sizeof route);
  appendAttribute(request, RTA_DST, &destination, sizeof destination);
  const uint32_t outputInterface = interfaceIndex;
  appendAttribute(request, RTA_OIF, &outputInterface, sizeof outputInterface);
  header.nlmsg_len = static_cast<uint32_t>(request.size());
  std::memcpy(request.data(), &header, sizeof header);

  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  if (::sendto(fd.get(), request.data(), request.size(), 0, reinterpret_cast<const sockaddr*>(&kernel),
               sizeof kernel) != static_cast<ssize_t>(request.size())) {
    return RouteReadiness::unknown;
  }

  // The kernel answers a route request while handling the send, so the reply
  // is already queued; not waiting keeps a misbehaving kernel from stalling a
  // send thread (the answer is then unknown, which lets the send go ahead).
  alignas(nlmsghdr) std::array<unsigned char, 8192> reply{};
  const ssize_t received = ::recv(fd.get(), reply.data(), reply.size(), MSG_DONTWAIT);
  if (received < static_cast<ssize_t>(sizeof(nlmsghdr))) return RouteReadiness::unknown;

  nlmsghdr answer{};
  std::memcpy(&answer, reply.data(), sizeof answer);
  if (answer.nlmsg_len < sizeof answer || answer.nlmsg_len > static_cast<size_t>(received) ||
      answer.nlmsg_seq != kSequence) {
    return RouteReadiness::unknown;
  }
  if (answer.nlmsg_type == RTM_NEWROUTE) return RouteReadiness::ready;
  if (answer.nlmsg_type == NLMSG_ERROR && answer.nlmsg_len >= NLMSG_LENGTH(sizeof(nlmsgerr))) {
    nlmsgerr error{};
    std::memcpy(&error, reply.data() + NLMSG_LENGTH(0), sizeof error);
    if (error.error < 0) return readinessForError(-error.error);
  }
  return RouteReadiness::unknown;
}

// Resolves a numeric host only, IPv4 hosts to their IPv4-mapped form, first
// result only.
std::optional<sockaddr_storage> resolveNumeric(const std::string& host, uint16_t port, socklen_t& length) {
  addrinfo hints{};
  hints.ai_family = AF_INET6;
  hints.ai_socktype = SOCK_DGRAM;
  hints.ai_protocol = IPPROTO_UDP;
  hints.ai_flags = AI_V4MAPPED | AI_ALL | AI_NUMERICHOST;
  addrinfo* results = nullptr;
  const std::string service = std::to_string(port);
  if (::getaddrinfo(host.c_str(), service.c_str(), &hints, &results) != 0) return std::nullopt;
  std::optional<sockaddr_storage> storage;
  if (results != nullptr && results->ai_addr != nullptr) {
    storage.emplace();
    std::memset(&*storage, 0, sizeof *storage);
    length = std::min<socklen_t>(results->ai_addrlen, sizeof *storage);
    std::memcpy(&*storage, results->ai_addr, length);
  }
  ::freeaddrinfo(results);
  return storage;
}

}  // namespace

RouteReadiness probeRoute(const sockaddr* address, socklen_t length, unsigned interfaceIndex) {
  if (address == nullptr || length < sizeof(sa_family_t)) return RouteReadiness::unknown;
  const OwnedDescriptor fd = dualStackUDPSocket();
  if (!fd.valid()) return RouteReadiness::unknown;

  // Both options take the index in network byte order. They scope egress and
  // connect's route lookup without filtering what arrives, as the transport's
  // own pinned socket does; IPV6_UNICAST_IF alone leaves IPv4-mapped
  // destinations unscoped.
  const std::optional<in_addr> ipv4 = ipv4Destination(address, length);
  const uint32_t scopedIndex = htonl(interfaceIndex);
  if (::setsockopt(fd.get(), IPPROTO_IPV6, IPV6_UNICAST_IF, &scopedIndex, sizeof scopedIndex) != 0) {
    return RouteReadiness::unknown;
  }
  if (ipv4 && ::setsockopt(fd.get(), IPPROTO_IP, IP_UNICAST_IF, &scopedIndex, sizeof scopedIndex) != 0) {
    return RouteReadiness::unknown;
  }

  if (::connect(fd.get(), address, length) != 0) return readinessForError(errno);
  if (ipv4 && interfaceIndex != 0) return ipv4TableRoute(*ipv4, interfaceIndex);
  return RouteReadiness::ready;
}

std::vector<IPv4Interface> ipv4Interfaces() {
  std::vector<IPv4Interface> interfaces;
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return interfaces;
  for (const ifaddrs* entry = list; entry != nullptr; entry = entry->ifa_next) {
    if ((entry->ifa_flags & IFF_UP) == 0 || (entry->ifa_flags & IFF_LOOPBACK) != 0) continue;
    if (entry->ifa_addr == nullptr || entry->ifa_addr->sa_family != AF_INET || entry->ifa_netmask == nullptr) continue;
    sockaddr_in address{};
    sockaddr_in netmask{};
    std::memcpy(&address, entry->ifa_addr, sizeof address);
    std::memcpy(&netmask, entry->ifa_netmask, sizeof netmask);
    interfaces.push_back({entry->ifa_name, ntohl(address.sin_addr.s_addr), ntohl(netmask.sin_addr.s_addr)});
  }
  ::freeifaddrs(list);
  return interfaces;
}

std::optional<std::string> interfaceSharingSubnet(std::string_view interfaceName,
                                                  const std::vector<IPv4Interface>& interfaces) {
  const auto pinned = std::find_if(interfaces.begin(), interfaces.end(),
                                   [&](const IPv4Interface& entry) { return entry.name == interfaceName; });
  if (pinned == interfaces.end()) return std::nullopt;
  const uint32_t netmask = pinned->netmask;
  const uint32_t network = pinned->address & netmask;
  for (const IPv4Interface& entry : interfaces) {
    if (entry.name != interfaceName && entry.netmask == netmask && (entry.address & entry.netmask) == network) {
      return entry.name;
    }
  }
  return std::nullopt;
}

std::optional<std::string> interfaceSharingSubnet(std::string_view interfaceName) {
  return interfaceSharingSubnet(interfaceName, ipv4Interfaces());
}

std::string scopedNoRouteMessage(std::string_view peerKey, std::string_view interfaceName,
                                 const std::optional<std::string>& sharingInterface) {
  const std::string pinned(interfaceName);
  std::string reason;
  if (sharingInterface) {
    // Linux keeps no per-interface scoped routes: with two interfaces on one
    // subnet, the routes that lead beyond it (the default route above all)
    // usually sit on the other interface only, and a send pinned to this one
    // finds none.
    reason = "'" + pinned + "' shares an IPv4 subnet with '" + *sharingInterface +
             "', and Linux's routing table has no route to the peer through '" + pinned +
             "'. Give Ardvex's interface its own subnet, or turn off '" + *sharingInterface + "'.";
  } else {
    reason = "'" + pinned + "' has no route to the peer — check that interface's cable and subnet.";
  }
  return "No route to " + std::string(peerKey) + " via '" + pinned + "': " + reason +
         " Ardvex will connect automatically once the route is up and will not send out a different interface.";
}

std::optional<std::string> localAddressForPeer(const std::string& host, uint16_t port) {
  socklen_t length = 0;
  const std::optional<sockaddr_storage> peer = resolveNumeric(host, port, length);
  if (!peer) return std::nullopt;
  const OwnedDescriptor fd = dualStackUDPSocket();
  if (!fd.valid()) return std::nullopt;
  if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&*peer), length) != 0) return std::nullopt;

  sockaddr_in6 local{};
  socklen_t localLength = sizeof local;
  if (::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&local), &localLength) != 0) return std::nullopt;
  std::array<char, INET6_ADDRSTRLEN> buffer{};
  if (::inet_ntop(AF_INET6, &local.sin6_addr, buffer.data(), buffer.size()) == nullptr) return std::nullopt;

  std::string text(buffer.data());
  constexpr std::string_view kMappedPrefix = "::ffff:";
  const bool mapped = text.size() >= kMappedPrefix.size() &&
                      std::equal(kMappedPrefix.begin(), kMappedPrefix.end(), text.begin(), [](char a, char b) {
                        return std::tolower(static_cast<unsigned char>(b)) == a;
                      });
  if (mapped) text.erase(0, kMappedPrefix.size());
  return text;
}

}  // namespace ardvex::transport
