// This machine's IPv4 networks (from the interface source, cached a
// second), the same-network test, and the check for a row that points at
// this computer itself.

#include <net/if.h>
#include <sys/socket.h>

#include "ArdvexApp/state/BridgeAppState.h"
#include "ArdvexApp/state/control/EndpointHostRules.h"
#include "ArdvexApp/state/model/UrlAuthority.h"
#include "ArdvexCore/wire/EndpointAddress.h"
#include "platform/text/CaseFolding.h"
#include "platform/text/TextNormalization.h"

namespace ardvex::app {

// Builds the list afresh from the interface source. A failed read gives an empty list, which
// localIPv4Networks then caches like any other result.
std::vector<LocalIPv4Network> BridgeAppState::enumerateLocalIPv4Networks() const {
  std::vector<LocalIPv4Network> networks;
  auto records = platform_.interfaces->addresses();
  if (!records) return networks;
  for (const auto& record : *records) {
    if ((record.flags & IFF_UP) == 0 || (record.flags & IFF_LOOPBACK) != 0) continue;
    if (record.family != AF_INET || record.netmask.empty()) continue;
    auto address = ipv4HostOrder(record.address);
    auto netmask = ipv4HostOrder(record.netmask);
    // An entry whose address or mask does not convert is dropped by itself; the remaining records
    // are still used.
    if (!address || !netmask) continue;
    networks.push_back(LocalIPv4Network{record.name, record.address, *address, *netmask});
  }
  return networks;
}

std::vector<LocalIPv4Network> BridgeAppState::localIPv4Networks() const {
  const double now = monotonicSeconds();
  // A negative stamp means nothing is cached yet. With a fill at 50.0, a call at 50.9 gets the
  // cached list and one at 51.0 enumerates again.
  if (cachedLocalIPv4NetworksAt_ >= 0 && now - cachedLocalIPv4NetworksAt_ < 1.0) return cachedLocalIPv4Networks_;
  cachedLocalIPv4Networks_ = enumerateLocalIPv4Networks();
  cachedLocalIPv4NetworksAt_ = now;
  ++localNetworkEnumerations_;
  return cachedLocalIPv4Networks_;
}

bool BridgeAppState::isSameLocalIPv4Network(const std::string& a, const std::string& b) const {
  const auto first = ipv4HostOrder(a);
  const auto second = ipv4HostOrder(b);
  if (!first || !second) return false;
  for (const auto& network : localIPv4Networks()) {
    const uint32_t subnet = network.addressBits & network.netmaskBits;
    if ((*first & network.netmaskBits) == subnet && (*second & network.netmaskBits) == subnet) return true;
  }
  return false;
}

// Identical text matches at once; wire::sameAddress then catches addresses whose texts differ.
// This reads networkInterfaces(), not the one-second cache above, so its answer is as fresh as
// that list.
bool BridgeAppState::isLocalInterfaceAddress(const std::string& host) const {
  for (const auto& info : networkInterfaces()) {
    if (info.address == host || wire::sameAddress(info.address, host)) return true;
  }
  return false;
}

// Returns the text of the problem, or nullopt when none is found. Which field is checked depends
// on the mode: the host for a direct row, the name for a UDP Match row.
std::optional<std::string> BridgeAppState::selfConnectionIssue(const ArdvexConnection& row) const {
  if (!row.udpMatchEnabled) {
    // The host's address literal comes in one spelling (normalizedHost):
    // "0:0:0:0:0:ffff:7f00:1" is 127.0.0.1 here. Only the two addresses a
    // local name resolves to count: other loopback addresses (127.0.0.2)
    // may stand for another program on this machine.
    const std::string host = normalizedHost(row.host);
    // A host not filled in yet is no self-connection, so it raises no issue here.
    if (host.empty()) return std::nullopt;
    if (host == "127.0.0.1" || host == "::1" || platform::lowercased(host) == "localhost") {
      return "Ardvex IP points at this computer (loopback)";
    }
    if (isLocalInterfaceAddress(host)) return "Ardvex IP is this computer's own address";
    return std::nullopt;
  }
  // The host is not looked at in this mode. Both names are trimmed and compared without regard to
  // case, so " Studio" equals "studio"; an empty name on either side matches nothing.
  const std::string local = platform::trimmingWhitespaceAndNewlines(localName());
  const std::string name = platform::trimmingWhitespaceAndNewlines(row.name);
  if (!local.empty() && !name.empty() && platform::caseInsensitiveEquals(local, name)) {
    return "This row's Ardvex Name matches your Local Ardvex Name \u2014 UDP Match would route to this computer";
  }
  return std::nullopt;
}

}  // namespace ardvex::app
