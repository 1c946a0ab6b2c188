#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

// The host and endpoint-key rules of the control plane: splitting the keys
// the transport reports, address literal tests, the private IPv4 test, and
// the form in which a peer's announced name reaches logs and the status
// line. Pure; any thread.
namespace ardvex::app {

struct SplitEndpoint {
  std::string host;
  uint16_t port = 0;
  bool operator==(const SplitEndpoint&) const = default;
};

// "[v6]:port" splits at "]:" (the host without brackets); any other text at
// every ":" with empty pieces dropped: the last piece is the decimal port
// (0...65535), the others joined with ":" the host.
std::optional<SplitEndpoint> splitEndpointKey(std::string_view key);

// Literals are judged on the address they name (wire::EndpointAddress): an
// IPv4-mapped or -compatible IPv6 text is an IPv4 literal too.
bool isIPv4Literal(std::string_view host);
bool isIPv6Literal(std::string_view host);
// The IPv4 literal's value in host byte order.
std::optional<uint32_t> ipv4HostOrder(std::string_view host);

// An IPv4 address (in any spelling) in 10/8, 127/8, 169.254/16, 172.16/12
// or 192.168/16.
bool isPrivateIPv4Address(std::string_view text);

// A name a peer announced, made fit for one log line or the status line:
// controls, bidirectional controls and line separators escaped
// (peerTextForLog), cut to `limit` characters followed by "…".
std::string displayablePeerName(std::string_view name, size_t limit);

}  // namespace ardvex::app
