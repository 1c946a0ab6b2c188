/*
 * Takes endpoint keys apart into host and port and classifies address literals. Both forms of key,
 * bracketed and plain, end in the same strict decimal port check, and a key that fails any step
 * yields nothing rather than a partial result. The IPv4 tests judge the parsed address, while the
 * IPv6 test judges the spelling through inet_pton. No state is kept between calls.
 */
#include "ArdvexApp/state/control/EndpointHostRules.h"

#include <arpa/inet.h>

#include <charconv>
#include <vector>

#include "ArdvexApp/state/model/PeerText.h"
#include "ArdvexCore/wire/EndpointAddress.h"

namespace ardvex::app {
namespace {

// The 32-bit value leaves room to see a port that is too large: 65536 is refused by the range test
// instead of narrowing to 0. Longer digit runs that overflow 32 bits fail in from_chars. Leading
// zeros are accepted, so "007" is 7.
std::optional<uint16_t> decimalPort(std::string_view text) {
  if (text.empty()) return std::nullopt;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
  }
  uint32_t value = 0;
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size() || value > 65535) return std::nullopt;
  return uint16_t(value);
}

// The pieces are views into `text`, which must outlive them. Empty ones are dropped: "a::b" gives
// "a" and "b".
std::vector<std::string_view> pieces(std::string_view text, char separator) {
  std::vector<std::string_view> result;
  size_t start = 0;
  while (start <= text.size()) {
    size_t end = text.find(separator, start);
    if (end == std::string_view::npos) end = text.size();
    if (end > start) result.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return result;
}

}  // namespace

std::optional<SplitEndpoint> splitEndpointKey(std::string_view key) {
  if (key.starts_with('[')) {
    auto close = key.find("]:");
    // A "]:" at index 1 means the brackets are empty, as in "[]:7000".
    if (close == std::string_view::npos || close == 1) return std::nullopt;
    auto port = decimalPort(key.substr(close + 2));
    if (!port) return std::nullopt;
    return SplitEndpoint{std::string(key.substr(1, close - 1)), *port};
  }
  auto parts = pieces(key, ':');
  if (parts.size() < 2) return std::nullopt;
  auto port = decimalPort(parts.back());
  if (!port) return std::nullopt;
  std::string host;
  for (size_t i = 0; i + 1 < parts.size(); ++i) {
    if (i > 0) host += ':';
    host += parts[i];
  }
  return SplitEndpoint{std::move(host), *port};
}

bool isIPv4Literal(std::string_view host) { return ipv4HostOrder(host).has_value(); }

bool isIPv6Literal(std::string_view host) {
  // inet_pton needs a terminated string, which a string_view does not promise.
  std::string text(host);
  in6_addr address{};
  return ::inet_pton(AF_INET6, text.c_str(), &address) == 1;
}

std::optional<uint32_t> ipv4HostOrder(std::string_view host) {
  const auto address = wire::EndpointAddress::parse(host);
  if (!address || !address->isIPv4()) return std::nullopt;
  return address->ipv4();
}

bool isPrivateIPv4Address(std::string_view text) {
  const auto address = wire::EndpointAddress::parse(text);
  return address && address->isIPv4() && (address->isPrivate() || address->isLoopback() || address->isLinkLocal());
}

std::string displayablePeerName(std::string_view name, size_t limit) { return peerTextForLog(name, limit); }

}  // namespace ardvex::app
