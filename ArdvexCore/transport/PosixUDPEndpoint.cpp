#include "ArdvexCore/transport/PosixUDPEndpoint.h"

#include <netdb.h>
#include <netinet/in.h>

#include <algorithm>
#include <cstring>

namespace ardvex::transport {

std::optional<PosixUDPEndpoint> PosixUDPEndpoint::resolve(const std::string& host, uint16_t port, bool numericOnly) {
  addrinfo hints{};
  hints.ai_family = AF_INET6;
  hints.ai_socktype = SOCK_DGRAM;
  hints.ai_protocol = IPPROTO_UDP;
  hints.ai_flags = AI_V4MAPPED | AI_ALL | (numericOnly ? AI_NUMERICHOST : 0);
  addrinfo* results = nullptr;
  const std::string service = std::to_string(port);
  if (::getaddrinfo(host.c_str(), service.c_str(), &hints, &results) != 0) return std::nullopt;
  std::optional<PosixUDPEndpoint> endpoint;
  if (results != nullptr && results->ai_addr != nullptr) {
    PosixUDPEndpoint resolved;
    const size_t length = std::min<size_t>(results->ai_addrlen, sizeof resolved.storage);
    std::memcpy(&resolved.storage, results->ai_addr, length);
    resolved.length = static_cast<socklen_t>(length);
    endpoint = resolved;
  }
  ::freeaddrinfo(results);
  return endpoint;
}

bool PosixUDPEndpoint::sameAddress(const PosixUDPEndpoint& other) const {
  return length == other.length && std::memcmp(&storage, &other.storage, length) == 0;
}

}  // namespace ardvex::transport
