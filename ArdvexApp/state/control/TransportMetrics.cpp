// The per-row rates from the transport's once-a-second report, and the
// small traffic rules several handlers share: a row's endpoint key, its
// activity stamp, whether its figures are live, the row of a peer stream.

#include "ArdvexApp/state/BridgeAppState.h"
#include "ArdvexApp/state/control/EndpointHostRules.h"
#include "ArdvexApp/state/model/PortText.h"
#include "ArdvexApp/state/model/UrlAuthority.h"
#include "ArdvexCore/policies/ArdvexLinkHealthWarning.h"
#include "ArdvexCore/wire/EndpointKeyFormat.h"

namespace ardvex::app {

// A learned endpoint is tried first, then the configured host and port; nullopt means neither
// yields a key. The result has the transport's own key form, which is what lets
// applyTransportMetrics look it up among the reported endpoints.
std::optional<std::string> BridgeAppState::endpointKeyForConnection(const ArdvexConnection& row) const {
  const std::string host = normalizedHost(row.host);
  const auto& learned = tables_.dynamicConnectionEndpointKeys;
  if (auto found = learned.find(row.id); found != learned.end()) {
    if (row.udpMatchEnabled) return found->second;
    // A learned endpoint on the configured address's own network gives way
    // to the configured address.
    const auto split = splitEndpointKey(found->second);
    // Only an address literal can win here. A row configured by host name keeps its learned
    // endpoint, because the name itself cannot be compared with an address.
    const bool configuredWins = (isIPv4Literal(host) || isIPv6Literal(host)) && split &&
                                isSameLocalIPv4Network(split->host, host);
    if (!configuredWins) return found->second;
  }
  // A UDP-match row without a learned endpoint has no key, even if a host is filled in.
  if (row.udpMatchEnabled || host.empty()) return std::nullopt;
  const auto port = parseUDPPort(row.port);
  if (!port) return std::nullopt;
  return wire::EndpointKeyFormat::endpointKey(host, *port);
}

// The row is checked before the stamp because operator[] creates a missing stats entry: a late
// packet must not leave one behind for a removed or disabled row.
void BridgeAppState::touchConnectionActivity(const Uuid& id) {
  auto index = indexOfConnection(id);
  if (!index || !connections()[*index].enabled) return;
  tables_.connectionStats[id].lastActivityAt = monotonicSeconds();
}

std::optional<Uuid> BridgeAppState::connectionIDForStreamID(uint32_t streamID) const {
  auto found = tables_.connectionStreamIDs.find(streamID);
  if (found == tables_.connectionStreamIDs.end()) return std::nullopt;
  return found->second;
}

bool BridgeAppState::hasRecentConnectionActivity(const ArdvexConnection& row, double now) const {
  auto found = tables_.connectionStats.find(row.id);
  if (found == tables_.connectionStats.end()) return false;
  const double at = found->second.lastActivityAt;
  // Zero means no traffic was stamped yet. A stamp at 100.0 still counts at 102.5 and no longer at
  // 102.6.
  return at > 0 && now - at <= 2.5;
}

bool BridgeAppState::isTwoWayControlConfirmed(const Uuid& id, double now) const {
  auto found = tables_.connectionStats.find(id);
  if (found == tables_.connectionStats.end()) return false;
  const double at = found->second.twoWayControlConfirmedAt;
  return at > 0 && now - at <= kTwoWayControlWindowSeconds;
}

// A warning about the configuration is unhealthy however fresh the confirmation; other warnings
// are judged by the confirmation, like a subscribed row.
bool BridgeAppState::isConnectionLinkHealthy(const ArdvexConnection& row) const {
  switch (row.status) {
    case ArdvexConnectionStatus::unknown:
    case ArdvexConnectionStatus::validating:
    case ArdvexConnectionStatus::disconnected:
      return false;
    case ArdvexConnectionStatus::warning:
      if (ArdvexLinkHealthWarning::isConfigurationError(row.statusReason)) return false;
      break;
    case ArdvexConnectionStatus::subscribed:
      break;
  }
  return isTwoWayControlConfirmed(row.id, monotonicSeconds());
}

void BridgeAppState::applyTransportMetrics(const transport::NativeTransportMetrics& metrics) {
  assertGuiThread();
  const double now = monotonicSeconds();
  auto rows = connections();
  size_t enabledCount = 0;
  // Counted ahead of the loop, since the fallback to the overall totals depends on the whole list.
  for (const auto& row : rows) enabledCount += row.enabled ? 1 : 0;
  for (auto& row : rows) {
    if (!row.enabled) {
      row.clearLiveFigures();
      continue;
    }
    double tx = 0;
    double rx = 0;
    const auto key = endpointKeyForConnection(row);
    const auto entry = key ? metrics.endpoints.find(*key) : metrics.endpoints.end();
    if (entry != metrics.endpoints.end()) {
      tx = entry->second.audioTxMbps;
      rx = entry->second.audioRxMbps;
    } else if (enabledCount == 1) {
      // With a single enabled row the transport's totals are credited to it. With two or more they
      // cannot be split, so a row without its own entry shows 0.
      tx = metrics.audioTxMbps;
      rx = metrics.audioRxMbps;
    }
    const bool live = hasRecentConnectionActivity(row, now) && isConnectionLinkHealthy(row);
    // A negative or NaN rate fails the comparison and is shown as 0.
    row.txMbps = row.transmitEnabled && live && tx >= 0 ? tx : 0;
    row.rxMbps = row.receiveEnabled && live && rx >= 0 ? rx : 0;
  }
  setConnections(std::move(rows));
}

}  // namespace ardvex::app
