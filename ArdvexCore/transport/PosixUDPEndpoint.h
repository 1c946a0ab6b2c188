#pragma once

#include <sys/socket.h>

#include <cstdint>
#include <optional>
#include <string>

namespace ardvex::transport {

// A resolved destination, ready for sendto and sendmsg on the transport's
// dual-stack socket: an IPv6 socket address (IPv4 hosts in their
// IPv4-mapped form) and its length. A plain value; any thread.
struct PosixUDPEndpoint {
  sockaddr_storage storage{};
  socklen_t length = 0;

  const sockaddr* address() const { return reinterpret_cast<const sockaddr*>(&storage); }

  // The addresses a socket can send to: all of them on one bound to any
  // address, else only those of the family of the address it is bound to.
  enum class Family { any, ipv4, ipv6 };

  // The family a socket bound to `bindHost` (a literal, or none) reaches.
  static Family reachableFrom(const std::optional<std::string>& bindHost);

  // The first address of `family` getaddrinfo gives for `host` and `port`
  // with the hints AF_INET6, SOCK_DGRAM, IPPROTO_UDP, AI_V4MAPPED | AI_ALL
  // (plus AI_NUMERICHOST when `numericOnly`); nothing when it fails or gives
  // no such address. Endpoint keys are resolved numericOnly, so that a
  // datagram's path never waits for a name service; with numericOnly false a
  // host name is looked up, which may block.
  // Called on any thread.
  static std::optional<PosixUDPEndpoint> resolve(const std::string& host, uint16_t port, bool numericOnly,
                                                 Family family = Family::any);

  // Same address bytes and length.
  bool sameAddress(const PosixUDPEndpoint& other) const;
};

}  // namespace ardvex::transport
