/*
 * Reads address literals into one canonical form and sorts them into ranges. parse() tries IPv4,
 * then IPv6, and folds IPv6 texts that carry an IPv4 address into IPv4, so the range tests only
 * have to branch on v4_. For IPv4, ipv4_ and the mapped form in bytes_ must describe the same
 * address, because the defaulted equality compares every field.
 */
#include "ArdvexCore/wire/EndpointAddress.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cstring>

namespace ardvex::wire {
namespace {

// Longer than any literal inet_pton reads ("ffff:…:255.255.255.255" is 45).
constexpr size_t kMaxLiteral = 63;

bool zeros(const std::array<uint8_t, 16>& b, size_t from, size_t to) {
  return std::all_of(b.begin() + from, b.begin() + to, [](uint8_t v) { return v == 0; });
}

}  // namespace

std::optional<EndpointAddress> EndpointAddress::parse(std::string_view host) {
  // Brackets come off only as a pair; "[]" leaves an empty host, which the next check refuses.
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  if (host.empty() || host.size() > kMaxLiteral) return std::nullopt;
  // inet_pton reads a terminated text; a copy on the stack, never the heap.
  char text[kMaxLiteral + 1];
  std::memcpy(text, host.data(), host.size());
  text[host.size()] = '\0';
  if (std::memchr(text, '\0', host.size()) != nullptr) return std::nullopt;

  EndpointAddress address;
  in_addr v4{};
  if (::inet_pton(AF_INET, text, &v4) == 1) {
    address.v4_ = true;
    address.ipv4_ = ntohl(v4.s_addr);
  } else {
    in6_addr v6{};
    if (::inet_pton(AF_INET6, text, &v6) != 1) return std::nullopt;
    std::memcpy(address.bytes_.data(), &v6, 16);
    const auto& b = address.bytes_;
    const bool mapped = zeros(b, 0, 10) && b[10] == 0xFF && b[11] == 0xFF;
    // ::a.b.c.d, but "::" and "::1" are IPv6's own unspecified and loopback.
    const bool compatible = zeros(b, 0, 12) && !(zeros(b, 12, 15) && b[15] <= 1);
    if (mapped || compatible) {
      address.v4_ = true;
      address.ipv4_ = uint32_t(b[12]) << 24 | uint32_t(b[13]) << 16 | uint32_t(b[14]) << 8 | b[15];
    }
  }
  if (address.v4_) {
    address.bytes_ = {};
    address.bytes_[10] = address.bytes_[11] = 0xFF;
    for (int i = 0; i < 4; ++i) address.bytes_[12 + i] = uint8_t(address.ipv4_ >> (24 - 8 * i));
  }
  return address;
}

std::string EndpointAddress::text() const {
  char out[INET6_ADDRSTRLEN] = {};
  if (v4_) {
    in_addr v4{};
    v4.s_addr = htonl(ipv4_);
    ::inet_ntop(AF_INET, &v4, out, sizeof out);
  } else {
    in6_addr v6{};
    std::memcpy(&v6, bytes_.data(), 16);
    ::inet_ntop(AF_INET6, &v6, out, sizeof out);
  }
  return out;
}

bool EndpointAddress::isUnspecified() const { return v4_ ? (ipv4_ >> 24) == 0 : zeros(bytes_, 0, 16); }

bool EndpointAddress::isLoopback() const {
  return v4_ ? (ipv4_ >> 24) == 127 : zeros(bytes_, 0, 15) && bytes_[15] == 1;
}

bool EndpointAddress::isMulticast() const { return v4_ ? (ipv4_ >> 28) == 0xE : bytes_[0] == 0xFF; }

bool EndpointAddress::isBroadcast() const { return v4_ && ipv4_ == 0xFFFFFFFFu; }

bool EndpointAddress::isLinkLocal() const {
  // The mask keeps the top two bits of the second byte, making a 10-bit prefix: fe80 to febf
  // match, fec0 does not.
  return v4_ ? (ipv4_ >> 16) == 0xA9FE : bytes_[0] == 0xFE && (bytes_[1] & 0xC0) == 0x80;
}

bool EndpointAddress::isReserved() const { return v4_ && (ipv4_ >> 28) == 0xF; }

bool EndpointAddress::isSiteLocal() const { return !v4_ && bytes_[0] == 0xFE && (bytes_[1] & 0xC0) == 0xC0; }

std::optional<EndpointAddress> EndpointAddress::nat64IPv4() const {
  static constexpr std::array<uint8_t, 12> kWellKnownPrefix{0x00, 0x64, 0xFF, 0x9B, 0, 0, 0, 0, 0, 0, 0, 0};
  if (v4_ || !std::equal(kWellKnownPrefix.begin(), kWellKnownPrefix.end(), bytes_.begin())) return std::nullopt;
  EndpointAddress wrapped;
  wrapped.v4_ = true;
  wrapped.ipv4_ = uint32_t(bytes_[12]) << 24 | uint32_t(bytes_[13]) << 16 | uint32_t(bytes_[14]) << 8 | bytes_[15];
  // Fills in the mapped form as parse() does, so the result equals the same IPv4 address parsed
  // from text: 64:ff9b::c000:201 gives 192.0.2.1.
  wrapped.bytes_[10] = wrapped.bytes_[11] = 0xFF;
  std::copy(bytes_.begin() + 12, bytes_.end(), wrapped.bytes_.begin() + 12);
  return wrapped;
}

bool EndpointAddress::isPrivate() const {
  if (!v4_) return (bytes_[0] & 0xFE) == 0xFC;
  // Shifting by 20 keeps 12 bits, so 172.16 to 172.31 give 0xAC1 and match, while 172.32 gives
  // 0xAC2.
  return (ipv4_ >> 24) == 10 || (ipv4_ >> 20) == 0xAC1 || (ipv4_ >> 16) == 0xC0A8;
}

bool sameAddress(std::string_view a, std::string_view b) {
  const auto first = EndpointAddress::parse(a);
  const auto second = EndpointAddress::parse(b);
  // Both results are tested before being dereferenced, so two unreadable texts never count as
  // equal.
  return first && second && *first == *second;
}

}  // namespace ardvex::wire
