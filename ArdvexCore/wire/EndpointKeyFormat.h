#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace ardvex::wire {

// The endpoint key: the one text by which every per-endpoint table of the
// system names a peer address, "host:port" or "[host]:port" for a host that
// contains a colon (an IPv6 address). The host keeps the letter case it was
// given in; callers that need one key per address pass one spelling of it.
//
// Pure functions, safe on any thread.
namespace EndpointKeyFormat {

struct HostAndPort {
  std::string host;
  uint16_t port = 0;

  bool operator==(const HostAndPort&) const = default;
};

// Trims horizontal white space (tab and the Unicode space separators, never
// line breaks) from both ends and removes a leading "::ffff:" in any letter
// case, so that an IPv4 peer seen on a dual-stack socket keys as IPv4.
std::string normalizedHost(std::string_view host);

// "host:port", or "[host]:port" when the normalised host contains a colon and
// is not bracketed already.
std::string endpointKey(std::string_view host, uint16_t port);

// The inverse of endpointKey. The key itself is not trimmed; the host is
// normalised after the split. Port 0, a port above 65535, a signed or spaced
// port, an unbracketed IPv6 host and an empty plain host all give nothing.
std::optional<HostAndPort> parseEndpointKey(std::string_view key);

}  // namespace EndpointKeyFormat
}  // namespace ardvex::wire
