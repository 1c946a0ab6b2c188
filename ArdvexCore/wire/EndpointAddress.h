#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace ardvex::wire {

// An IP address literal read as the address it names, so that whatever
// judges an endpoint (loopback, multicast, private, this machine's own)
// judges the address and never one spelling of it. An IPv6 text that carries
// an IPv4 address, IPv4-mapped (::ffff:a.b.c.d, RFC 4291 §2.5.5.2) or
// IPv4-compatible (::a.b.c.d, §2.5.5.1), is that IPv4 address: a dual-stack
// socket sends to the IPv4 peer either way. "0:0:0:0:0:ffff:7f00:1",
// "0::ffff:127.0.0.1" and "127.0.0.1" are one address; "::" and "::1" stay
// IPv6 (unspecified and loopback).
//
// Pure value, any thread; parse() allocates nothing.
class EndpointAddress {
 public:
  // A dotted-quad IPv4 or an IPv6 literal (inet_pton's forms), optionally
  // in brackets. Nothing for a name, a scoped "fe80::1%eth0", blanks or
  // anything else.
  static std::optional<EndpointAddress> parse(std::string_view host);

  bool isIPv4() const { return v4_; }
  // Host byte order; 0 for an IPv6 address.
  uint32_t ipv4() const { return v4_ ? ipv4_ : 0; }
  // The 16 bytes; an IPv4 address in its mapped form.
  const std::array<uint8_t, 16>& bytes() const { return bytes_; }

  // Dotted quad for IPv4, RFC 5952 text for IPv6 (lower case, "::"
  // shortened): the form the transport names its sources by.
  std::string text() const;

  bool isUnspecified() const;  // 0.0.0.0/8, ::
  bool isLoopback() const;     // 127/8, ::1
  bool isMulticast() const;    // 224/4, ff00::/8
  bool isBroadcast() const;    // 255.255.255.255
  bool isLinkLocal() const;    // 169.254/16, fe80::/10
  bool isReserved() const;     // 240/4 (RFC 1112 §4; holds the broadcast address too)
  bool isSiteLocal() const;    // fec0::/10 (deprecated by RFC 3879, never routed)
  // The IPv4 address a NAT64 address of the well-known prefix 64:ff9b::/96
  // (RFC 6052 §2.1) stands for: a translator on the path carries datagrams
  // to it. Nothing for any other address.
  std::optional<EndpointAddress> nat64IPv4() const;
  // 10/8, 172.16/12, 192.168/16, fc00::/7.
  bool isPrivate() const;

  bool operator==(const EndpointAddress&) const = default;

 private:
  std::array<uint8_t, 16> bytes_{};
  uint32_t ipv4_ = 0;
  bool v4_ = false;
};

// The two texts name one address (both literals); false when either is not
// a literal.
bool sameAddress(std::string_view a, std::string_view b);

}  // namespace ardvex::wire
