/*
 * Turns host text into IPv6 socket addresses and compares them. The family that reachableFrom
 * derives from a bind address can be passed to resolve, which then skips results such a socket
 * cannot reach. IPv4 is told from IPv6 by the mapped form, as each result kept is AF_INET6.
 */
#include "ArdvexCore/transport/PosixUDPEndpoint.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>

#include <algorithm>
#include <cstring>

namespace ardvex::transport {

PosixUDPEndpoint::Family PosixUDPEndpoint::reachableFrom(const std::optional<std::string>& bindHost) {
  if (!bindHost || bindHost->empty()) return Family::any;
  in_addr ipv4{};
  if (::inet_pton(AF_INET, bindHost->c_str(), &ipv4) == 1) return Family::ipv4;
  in6_addr ipv6{};
  // Text that is no literal, like the unspecified IPv6 address, sets no limit.
  if (::inet_pton(AF_INET6, bindHost->c_str(), &ipv6) != 1 || IN6_IS_ADDR_UNSPECIFIED(&ipv6)) return Family::any;
  return IN6_IS_ADDR_V4MAPPED(&ipv6) ? Family::ipv4 : Family::ipv6;
}

std::optional<PosixUDPEndpoint> PosixUDPEndpoint::resolve(const std::string& host, uint16_t port, bool numericOnly,
                                                          Family family) {
  addrinfo hints{};
  hints.ai_family = AF_INET6;
  hints.ai_socktype = SOCK_DGRAM;
  hints.ai_protocol = IPPROTO_UDP;
  // AI_ALL asks for mapped IPv4 results even when the host has IPv6 ones; with AI_V4MAPPED alone,
  // Family::ipv4 could find nothing for such a host.
  hints.ai_flags = AI_V4MAPPED | AI_ALL | (numericOnly ? AI_NUMERICHOST : 0);
  addrinfo* results = nullptr;
  const std::string service = std::to_string(port);
  if (::getaddrinfo(host.c_str(), service.c_str(), &hints, &results) != 0) return std::nullopt;
  std::optional<PosixUDPEndpoint> endpoint;
  for (const addrinfo* result = results; result != nullptr && !endpoint; result = result->ai_next) {
    if (result->ai_addr == nullptr || result->ai_family != AF_INET6) continue;
    const bool mapped = IN6_IS_ADDR_V4MAPPED(&reinterpret_cast<const sockaddr_in6*>(result->ai_addr)->sin6_addr);
    if (family != Family::any && mapped != (family == Family::ipv4)) continue;
    PosixUDPEndpoint resolved;
    const size_t length = std::min<size_t>(result->ai_addrlen, sizeof resolved.storage);
    std::memcpy(&resolved.storage, result->ai_addr, length);
    resolved.length = static_cast<socklen_t>(length);
    endpoint = resolved;
  }
  ::freeaddrinfo(results);
  return endpoint;
}

bool PosixUDPEndpoint::sameAddress(const PosixUDPEndpoint& other) const {
  // The bytes compared include the port and scope id, so one host on two ports differs.
  return length == other.length && std::memcmp(&storage, &other.storage, length) == 0;
}

}  // namespace ardvex::transport
