#include <arpa/inet.h>
#include <fcntl.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/udp.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <system_error>

#include "ArdvexCore/native/RealtimeWorkerThread.h"
#include "ArdvexCore/transport/NativeDirectTransport.h"

namespace ardvex::transport {

// What opening the socket has to tell the owner, collected under the socket
// lock and announced after it, in order.
struct NativeDirectTransport::Announcements {
  std::vector<std::string> statusesBeforeCandidates;
  std::vector<DirectCandidate> candidates;
  std::optional<std::string> listeningStatus;
};

namespace {

bool isLineSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

std::string trimmed(const std::string& text) {
  size_t first = 0;
  size_t last = text.size();
  while (first < last && isLineSpace(text[first])) ++first;
  while (last > first && isLineSpace(text[last - 1])) --last;
  return text.substr(first, last - first);
}

void setIntOption(int fd, int level, int option, int value) {
  ::setsockopt(fd, level, option, &value, sizeof value);
}

// IPV6_UNICAST_IF scopes what the socket sends to IPv6 destinations and
// IP_UNICAST_IF what it sends to IPv4-mapped ones; neither filters what
// arrives (SO_BINDTODEVICE would, and would also need privileges). Both take
// the index in network byte order. Gives 0 or the errno of the first
// failure, leaving the socket unscoped on failure.
int scopeEgress(int fd, unsigned interfaceIndex) {
  const uint32_t index = htonl(interfaceIndex);
  if (::setsockopt(fd, IPPROTO_IPV6, IPV6_UNICAST_IF, &index, sizeof index) != 0) return errno;
  if (::setsockopt(fd, IPPROTO_IP, IP_UNICAST_IF, &index, sizeof index) != 0) {
    const int error = errno;
    const uint32_t none = 0;
    ::setsockopt(fd, IPPROTO_IPV6, IPV6_UNICAST_IF, &none, sizeof none);
    return error;
  }
  return 0;
}

std::string joined(const std::vector<std::string>& texts, std::string_view separator) {
  std::string result;
  for (size_t i = 0; i < texts.size(); ++i) {
    if (i > 0) result += separator;
    result += texts[i];
  }
  return result;
}

}  // namespace

std::vector<std::string> NativeDirectTransport::normalizedHosts(const std::vector<std::string>& hosts) {
  std::vector<std::string> result;
  for (const std::string& host : hosts) {
    std::string entry = trimmed(host);
    if (entry.empty()) continue;
    bool seen = false;
    for (const std::string& earlier : result) seen = seen || earlier == entry;
    if (!seen) result.push_back(std::move(entry));
  }
  return result;
}

std::string NativeDirectTransport::primaryIPv4Address() {
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return "127.0.0.1";
  std::string address;
  for (const ifaddrs* entry = list; entry != nullptr && address.empty(); entry = entry->ifa_next) {
    if (entry->ifa_addr == nullptr || entry->ifa_addr->sa_family != AF_INET) continue;
    if ((entry->ifa_flags & IFF_UP) == 0 || (entry->ifa_flags & IFF_LOOPBACK) != 0) continue;
    char host[NI_MAXHOST] = {};
    if (::getnameinfo(entry->ifa_addr, sizeof(sockaddr_in), host, sizeof host, nullptr, 0, NI_NUMERICHOST) != 0) {
      continue;
    }
    address = host;
  }
  ::freeifaddrs(list);
  return address.empty() ? "127.0.0.1" : address;
}

bool NativeDirectTransport::bindSocket(int fd, const std::optional<std::string>& host, uint16_t port) {
  sockaddr_in6 address{};
  address.sin6_family = AF_INET6;
  address.sin6_port = htons(port);
  address.sin6_flowinfo = 0;
  address.sin6_scope_id = 0;
  if (!host || host->empty()) {
    address.sin6_addr = in6addr_any;
  } else if (::inet_pton(AF_INET6, host->c_str(), &address.sin6_addr) == 1) {
    // An IPv6 literal.
  } else {
    in_addr ipv4{};
    if (::inet_pton(AF_INET, host->c_str(), &ipv4) != 1) return false;
    std::memset(&address.sin6_addr, 0, sizeof address.sin6_addr);
    address.sin6_addr.s6_addr[10] = 0xFF;
    address.sin6_addr.s6_addr[11] = 0xFF;
    std::memcpy(&address.sin6_addr.s6_addr[12], &ipv4, sizeof ipv4);
  }
  return ::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
}

std::vector<std::string> NativeDirectTransport::localCandidateHosts(const ListenConfiguration& configuration) const {
  if (!configuration.advertisedHosts.empty()) return normalizedHosts(configuration.advertisedHosts);
  if (configuration.advertisedHost) return normalizedHosts({*configuration.advertisedHost});
  if (configuration.bindHost) return normalizedHosts({*configuration.bindHost});
  return normalizedHosts({primaryIPv4Address()});
}

void NativeDirectTransport::openSocket(uint16_t port) {
  const std::shared_ptr<const ListenConfiguration> configuration = configurationSnapshot();
  Announcements announcements;
  int opened = -1;
  try {
    std::lock_guard guard(socketLock_);
    opened = openSocketLocked(port, *configuration, announcements);
  } catch (...) {
    announce(announcements);
    throw;
  }
  // Said before the first datagram is read: what a datagram leads to (a port
  // probe's answer, a stranger's warning) then reaches the listeners after
  // "listening", never before it. The kernel queues what comes meanwhile.
  announce(announcements);
  if (opened < 0) return;
  std::lock_guard guard(socketLock_);
  if (socket_.current() != opened) return;  // closed again in between
  try {
    startReceiveWorker(opened);
  } catch (const std::system_error& failure) {
    closeSocketLocked();
    const int error = failure.code().value();
    throw NativeTransportSocketError(error, "Socket receive thread failed: errno " + std::to_string(error));
  }
}

int NativeDirectTransport::openSocketLocked(uint16_t port, const ListenConfiguration& configuration,
                                            Announcements& announcements) {
  if (socket_.isOpen()) return -1;

  const int fd = ::socket(AF_INET6, SOCK_DGRAM | SOCK_CLOEXEC, IPPROTO_UDP);
  if (fd < 0) {
    const int error = errno;
    throw NativeTransportSocketError(error, "Socket failed: errno " + std::to_string(error));
  }
  // Neither SO_REUSEADDR nor SO_REUSEPORT: on Linux either would let another
  // local process bind this port and take a share of the handshakes and
  // audio. There is no SO_NOSIGPIPE either; every send passes MSG_NOSIGNAL.
  setIntOption(fd, IPPROTO_IPV6, IPV6_V6ONLY, 0);
  setIntOption(fd, SOL_SOCKET, SO_RCVBUF, kSocketBufferBytes);
  setIntOption(fd, SOL_SOCKET, SO_SNDBUF, kSocketBufferBytes);
  // UDP_GRO: a source's datagrams of one size may reach us in one read,
  // which the receive thread cuts back into them (a peer's grouped sends,
  // UDP_SEGMENT, then cross its kernel and ours as one). A kernel without
  // it reads one datagram at a time, as before.
  const int coalesce = 1;
  receiveCoalesced_.store(::setsockopt(fd, SOL_UDP, UDP_GRO, &coalesce, sizeof coalesce) == 0,
                          std::memory_order_release);
  // Receive stamps: the kernel's time of each datagram's receipt, which
  // the engine's clock estimate takes over the moment this thread got to
  // it (under load, milliseconds later, and by a varying amount). A socket
  // without them gives the read time, as before.
  const int stamp = 1;
  receiveStamped_.store(
      options_.receiveStamps && ::setsockopt(fd, SOL_SOCKET, SO_TIMESTAMPNS, &stamp, sizeof stamp) == 0,
      std::memory_order_release);

  if (configuration.boundInterfaceBSDName && !configuration.boundInterfaceBSDName->empty()) {
    const std::string& name = *configuration.boundInterfaceBSDName;
    const unsigned index = ::if_nametoindex(name.c_str());
    if (index == 0) {
      announcements.statusesBeforeCandidates.push_back("Interface '" + name +
                                                       "' has no live index — egress left to OS route");
    } else if (const int error = scopeEgress(fd, index); error == 0) {
      announcements.statusesBeforeCandidates.push_back("Scoped socket egress to interface '" + name + "' (index " +
                                                       std::to_string(index) + ")");
    } else {
      announcements.statusesBeforeCandidates.push_back("Could not scope egress to '" + name + "': errno " +
                                                       std::to_string(error));
    }
  }

  const std::string hostText = configuration.bindHost ? *configuration.bindHost : "0.0.0.0";
  errno = 0;
  if (!bindSocket(fd, configuration.bindHost, port)) {
    // A bind host that is no literal address fails before any system call;
    // EINVAL says what is wrong with it.
    const int error = errno != 0 ? errno : EINVAL;
    ::close(fd);
    throw NativeTransportSocketError(error, "Socket cannot bind to specified port " + std::to_string(port) + ", '" +
                                                hostText + "' (errno " + std::to_string(error) + ")");
  }

  if (const int flags = ::fcntl(fd, F_GETFL, 0); flags >= 0) ::fcntl(fd, F_SETFL, flags | O_NONBLOCK);

  sockaddr_in6 bound{};
  socklen_t boundLength = sizeof bound;
  const uint16_t announcedPort =
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&bound), &boundLength) == 0 ? ntohs(bound.sin6_port) : port;

  boundPort_.store(announcedPort, std::memory_order_release);
  socket_.publish(fd);

  const std::vector<std::string> hosts = localCandidateHosts(configuration);
  for (const std::string& host : hosts) {
    announcements.candidates.push_back(DirectCandidate{std::string(DirectCandidate::kUDPType), host, announcedPort});
  }
  int receiveBuffer = 0;
  socklen_t receiveBufferLength = sizeof receiveBuffer;
  ::getsockopt(fd, SOL_SOCKET, SO_RCVBUF, &receiveBuffer, &receiveBufferLength);
  announcements.listeningStatus = "Socket is open and listening on UDP port " + std::to_string(announcedPort) +
                                  " at address '" + hostText + "', interface '" + configuration.interfaceName +
                                  "', candidates '" + joined(hosts, ", ") + "', rcvbuf " +
                                  std::to_string(receiveBuffer) + " bytes";
  return fd;
}

void NativeDirectTransport::closeSocketLocked() { socket_.close(); }

void NativeDirectTransport::announce(const Announcements& announcements) {
  for (const std::string& text : announcements.statusesBeforeCandidates) status(text);
  for (const DirectCandidate& candidate : announcements.candidates) onLocalCandidate(candidate);
  if (announcements.listeningStatus) status(*announcements.listeningStatus);
}

}  // namespace ardvex::transport
