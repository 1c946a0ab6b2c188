#include "ArdvexApp/state/matching/UDPMatchRouteCandidates.h"

#include "ArdvexCore/wire/EndpointAddress.h"
#include "ArdvexCore/wire/EndpointKeyFormat.h"

namespace ardvex::app {
namespace {

std::string trimmedSpacesAndTabs(const std::string& text) {
  const auto first = text.find_first_not_of(" \t");
  if (first == std::string::npos) return {};
  return text.substr(first, text.find_last_not_of(" \t") - first + 1);
}

// The classes no peer is reached at: nothing, a group, every host of a
// link or of a site, or addresses no network routes.
bool isNonPublic(const wire::EndpointAddress& address) {
  return address.isUnspecified() || address.isMulticast() || address.isBroadcast() || address.isLinkLocal() ||
         address.isReserved() || address.isSiteLocal();
}

bool isLoopback(const std::string& host) {
  const auto address = wire::EndpointAddress::parse(host);
  return address && address->isLoopback();
}

}  // namespace

bool UDPMatchRouteCandidates::isRoutableLiteral(const std::string& host, bool allowLoopback) {
  // Judged on the address the text names: "0::ffff:127.0.0.1" and
  // "::0:ffff:224.0.0.1" reach 127.0.0.1 and 224.0.0.1 through the
  // dual-stack socket, whatever their spelling.
  const auto address = wire::EndpointAddress::parse(host);
  if (!address) return false;  // a name, or nothing
  if (isNonPublic(*address)) return false;
  // A NAT64 address reaches the IPv4 address it wraps through the path's
  // translator: judged as that address, and never as loopback, which would
  // be some translator's own and never this machine's.
  if (const auto wrapped = address->nat64IPv4()) return !isNonPublic(*wrapped) && !wrapped->isLoopback();
  if (address->isLoopback()) return allowLoopback;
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
  const std::string trimmed = trimmedSpacesAndTabs(rawHost);
  if (trimmed.empty() || port < 1 || port > 65535) return false;
  const auto address = wire::EndpointAddress::parse(trimmed);
  if (!address || !isRoutableLiteral(trimmed, allowLoopback)) return false;
  // One spelling per address, the transport's: the key then meets the keys
  // the transport reports for the peer's datagrams.
  const std::string host = address->text();
  const std::string key = wire::EndpointKeyFormat::endpointKey(host, uint16_t(port));
  if (!seenKeys.insert(key).second) return false;
  candidates.push_back(UDPMatchRouteCandidate{host, uint16_t(port), key});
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
