#pragma once

#include <sys/socket.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "ArdvexCore/transport/EndpointRecord.h"

namespace ardvex::transport {

// One cached source: the address bytes exactly as recvfrom gave them, the
// numeric host getnameinfo made of them ("::ffff:10.0.0.2"), the port, and
// the normalised endpoint key ("10.0.0.2:5000").
struct EndpointKeyCacheEntry {
  sockaddr_storage addr{};
  socklen_t addrLen = 0;
  std::string host;
  uint16_t port = 0;
  std::string key;
  // The key's entries in the transport's tables, found once rather than
  // per datagram.
  EndpointTableRefs tables;
};

struct NumericHostAndPort {
  std::string host;
  uint16_t port = 0;
  bool operator==(const NumericHostAndPort&) const = default;
};

// The receive thread's map from source address to endpoint key: the last
// kCapacity distinct addresses in insertion order, compared by length and
// bytes, so that a steady stream from a few peers costs a short scan instead
// of a name conversion per datagram. Two addresses that differ only in bytes
// the host text does not show (an IPv6 scope, say) are two entries with the
// same key.
//
// Confined to one thread at a time: the receive thread while it runs, the
// owner's teardown once it has been joined.
class EndpointKeyCache {
 public:
  static constexpr size_t kCapacity = 8;

  // Reserves every entry's place, so that a lookup that inserts never grows
  // the list (the entry's texts still allocate).
  EndpointKeyCache();

  // The entry for the address, converting and appending it (and forgetting
  // the oldest entry once kCapacity are held) when it is not cached; nothing
  // when the address has no numeric host and port. The pointer stays valid
  // until the next lookup or clear.
  // Called on the receive thread.
  EndpointKeyCacheEntry* lookup(const sockaddr_storage& address, socklen_t length);

  // Forgets every entry, keeping the storage.
  void clear() { entries_.clear(); }

  // Oldest first.
  const std::vector<EndpointKeyCacheEntry>& entries() const { return entries_; }

  // getnameinfo with numeric host and service: the host up to its first zero
  // byte (invalid UTF-8 repaired), the service parsed as a decimal port;
  // nothing on failure or for an empty, unparsable or too large service.
  // Any thread.
  static std::optional<NumericHostAndPort> numericHostAndPort(const sockaddr* address, socklen_t length);

 private:
  std::vector<EndpointKeyCacheEntry> entries_;
};

}  // namespace ardvex::transport
