/*
 * Turns raw socket addresses into a numeric host, a port and a normalised key, doing the
 * conversion only on a miss. A hit does not move its entry, so replacement follows insertion
 * order, not recent use.
 */
#include "ArdvexCore/transport/EndpointKeyCache.h"

#include <netdb.h>

#include <algorithm>
#include <charconv>
#include <cstring>

#include "ArdvexCore/wire/EndpointKeyFormat.h"
#include "ArdvexCore/wire/Utf8Repair.h"

namespace ardvex::transport {

EndpointKeyCache::EndpointKeyCache() { entries_.reserve(kCapacity + 1); }

EndpointKeyCacheEntry* EndpointKeyCache::lookup(const sockaddr_storage& address, socklen_t length) {
  // recvfrom reports the full length of an address it had to truncate; such
  // an address is neither compared nor stored past the storage.
  if (length > sizeof address) return nullptr;
  for (EndpointKeyCacheEntry& entry : entries_) {
    if (entry.addrLen == length && std::memcmp(&entry.addr, &address, length) == 0) return &entry;
  }
  auto numeric = numericHostAndPort(reinterpret_cast<const sockaddr*>(&address), length);
  // Returning before the eviction below means an address that cannot be converted costs no cached
  // entry.
  if (!numeric) return nullptr;
  // Evicting before the append keeps the list within its reserved room. The erase shifts the
  // remaining entries down, which is why an earlier lookup's pointer must not be kept.
  if (entries_.size() >= kCapacity) entries_.erase(entries_.begin());
  EndpointKeyCacheEntry entry;
  std::memcpy(&entry.addr, &address, length);
  entry.addrLen = length;
  // The key is built first because the next line moves the host text away.
  entry.key = wire::EndpointKeyFormat::endpointKey(numeric->host, numeric->port);
  entry.host = std::move(numeric->host);
  entry.port = numeric->port;
  entries_.push_back(std::move(entry));
  return &entries_.back();
}

std::optional<NumericHostAndPort> EndpointKeyCache::numericHostAndPort(const sockaddr* address, socklen_t length) {
  char host[NI_MAXHOST] = {};
  char service[32] = {};
  if (::getnameinfo(address, length, host, sizeof host, service, sizeof service, NI_NUMERICHOST | NI_NUMERICSERV) !=
      0) {
    return std::nullopt;
  }
  const size_t serviceLength = ::strnlen(service, sizeof service);
  unsigned port = 0;
  const auto [end, error] = std::from_chars(service, service + serviceLength, port);
  // The whole text must be digits: "5000" passes, while "50x" stops the parse early and is
  // refused.
  if (serviceLength == 0 || error != std::errc() || end != service + serviceLength || port > 0xFFFF) {
    return std::nullopt;
  }
  const auto* hostBytes = reinterpret_cast<const uint8_t*>(host);
  return NumericHostAndPort{wire::utf8Repaired({hostBytes, ::strnlen(host, sizeof host)}),
                            static_cast<uint16_t>(port)};
}

}  // namespace ardvex::transport
