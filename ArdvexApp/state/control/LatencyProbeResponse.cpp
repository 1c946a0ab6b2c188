// An answered latency probe: the round trip for the engine's tracker (from
// when the request left the transport to when its answer arrived), the
// one-way latency shown for the row, and proof that the link works both
// ways.

#include <bit>
#include <cmath>

#include "ArdvexApp/state/BridgeAppState.h"

namespace ardvex::app {

void BridgeAppState::handleLatencyProbeResponse(uint32_t streamID, double sentAt, double arrivedAt,
                                                std::optional<double> departedAt) {
  assertGuiThread();
  const auto id = connectionIDForStream(streamID);
  if (!id || tables_.peerByeControlTimestampByConnectionID.contains(*id)) return;
  const double now = monotonicSeconds();

  // Only a send time this side still waits for, bit for bit: the echo is
  // peer input, and a NaN compares as equivalent to every member of an
  // ordered set of doubles.
  if (!std::isfinite(sentAt)) return;
  auto outstanding = tables_.outstandingLinkProbeTimestampsByConnectionID.find(*id);
  if (outstanding == tables_.outstandingLinkProbeTimestampsByConnectionID.end()) return;
  auto sent = outstanding->second.find(sentAt);
  if (sent == outstanding->second.end() || std::bit_cast<uint64_t>(*sent) != std::bit_cast<uint64_t>(sentAt)) return;
  outstanding->second.erase(sent);

  // From when the request left, where the transport knows it: the stamp
  // above was read before the request waited its turn to be sent.
  double rttMs = (arrivedAt - departedAt.value_or(sentAt)) * 1000.0;
  if (!(rttMs >= 0 && rttMs <= 5000.0)) return;  // NaN too

  const auto index = indexOfConnection(*id);
  std::optional<std::string> key;
  if (index) key = endpointKeyForConnection(connections()[*index]);
  if (key) engine_->updatePeerRTT(*key, rttMs / 1000.0);

  ConnectionRuntimeStats& stats = tables_.connectionStats[*id];
  if (!(index && hasConfigurationWarning(connections()[*index]))) {
    if (key) {
      if (auto smoothed = engine_->peerRTT(*key); smoothed && std::isfinite(*smoothed)) rttMs = *smoothed * 1000.0;
    }
    stats.latencyMs = std::max(rttMs, 0.0) * 0.5;
    stats.latencyInitialized = true;
  }
  stats.twoWayControlConfirmedAt = now;
  stats.lastActivityAt = now;
  if (selectedConnectionID() == *id) setLatencyMs(stats.latencyMs);
  markSubscribedIfValidated(*id);
}

}  // namespace ardvex::app
