#include "ArdvexApp/state/matching/UDPMatchRouteCandidates.h"

#include <arpa/inet.h>

#include <array>
#include <cstring>

#include "ArdvexCore/wire/EndpointKeyFormat.h"

namespace ardvex::app {
namespace {

std::string trimmedSpacesAndTabs(const std::string& text) {
  const auto first = text.find_first_not_of(" \t");
  if (first == std::string::npos) return {};
  return text.substr(first, text.find_last_not_of(" \t") - first + 1);
}

bool isLoopback(const std::string& host) {
  in_addr v4{};
  if (::inet_pton(AF_INET, host.c_str(), &v4) == 1) return (ntohl(v4.s_addr) >> 24) == 127;
  in6_addr v6{};
  return ::inet_pton(AF_INET6, host.c_str(), &v6) == 1 && IN6_IS_ADDR_LOOPBACK(&v6);
}

}  // namespace

bool UDPMatchRouteCandidates::isRoutableLiteral(const std::string& host, bool allowLoopback) {
  in_addr v4{};
  if (::inet_pton(AF_INET, host.c_str(), &v4) == 1) {
    const uint32_t bits = ntohl(v4.s_addr);
    if (bits == 0 || bits == 0xFFFFFFFFu) return false;    // unspecified, broadcast
    if ((bits >> 28) == 0xE) return false;                 // 224.0.0.0/4
    if ((bits >> 24) == 0) return false;                   // 0.0.0.0/8
    if ((bits >> 24) == 127) return allowLoopback;
    return true;
  }
  in6_addr v6{};
  if (::inet_pton(AF_INET6, host.c_str(), &v6) != 1) return false;  // a name, or nothing
  if (IN6_IS_ADDR_UNSPECIFIED(&v6) || IN6_IS_ADDR_MULTICAST(&v6) || IN6_IS_ADDR_LINKLOCAL(&v6)) return false;
  if (IN6_IS_ADDR_LOOPBACK(&v6)) return allowLoopback;
  return true;
}

bool UDPMatchRouteCandidates::onlyLoopback(const std::vector<std::string>& advertised) {
  for (const auto& address : advertised) {
    if (!isLoopback(address)) return false;
  }
  return true;
}

bool UDPMatchRouteCandidates::append(const std::string& rawHost, int64_t port, bool allowLoopback,
                                     std::set<std::string>& seenKeys, std::vector<UDPMatchRouteCandidate>& candidates) {
  if (candidates.size() >= kMaxCandidates) return false;
  std::string host = trimmedSpacesAndTabs(rawHost);
  if (host.empty() || port < 1 || port > 65535) return false;
  const std::string key = wire::EndpointKeyFormat::endpointKey(host, uint16_t(port));
  // The key's host is the normalised one (lower-cased, "::ffff:" gone).
  auto parsed = wire::EndpointKeyFormat::parseEndpointKey(key);
  if (!parsed || !isRoutableLiteral(parsed->host, allowLoopback)) return false;
  if (!seenKeys.insert(key).second) return false;
  candidates.push_back(UDPMatchRouteCandidate{parsed->host, uint16_t(port), key});
  return true;
}

std::vector<UDPMatchRouteCandidate> UDPMatchRouteCandidates::fromPeer(const UDPMatchPeer& peer, bool allowLoopback) {
  std::vector<UDPMatchRouteCandidate> out;
  std::set<std::string> seen;
  append(peer.publicEndpoint.host, peer.publicEndpoint.port, allowLoopback, seen, out);
  if (peer.candidates) {
    for (const auto& c : *peer.candidates) append(c.host, c.port, allowLoopback, seen, out);
  }
  return out;
}

}  // namespace ardvex::app
