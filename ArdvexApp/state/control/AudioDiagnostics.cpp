// The engine's once-a-second receive figures applied to the rows: loss and
// jitter shown, the receive latency the engine holds, when audio last
// arrived and played, and the playback-loss warning with its hysteresis.

#include <algorithm>
#include <charconv>
#include <map>

#include "ArdvexApp/state/BridgeAppState.h"
#include "ArdvexCore/policies/ArdvexLinkHealthWarning.h"

namespace ardvex::app {
namespace {

// "Playback loss 2.5%": one decimal whatever the process locale (the
// application runs under the user's, where printf would write "2,5").
std::string playbackLossReason(double lossPercent) {
  char digits[32];
  auto end = std::to_chars(digits, digits + sizeof digits, lossPercent, std::chars_format::fixed, 1).ptr;
  return "Playback loss " + std::string(digits, end) + "%";
}

}  // namespace

void BridgeAppState::applyAudioDiagnostics(const engine::PCMAudioDiagnostics& diagnostics) {
  assertGuiThread();
  // A later stream of the same row replaces an earlier one.
  std::map<Uuid, const engine::PCMReceiveStreamDiagnostics*> figures;
  for (const auto& stream : diagnostics.receiveStreams) {
    if (auto id = connectionIDForStreamID(stream.streamID)) figures[*id] = &stream;
  }
  for (size_t i = 0; i < connections().size(); ++i) {
    auto row = connections()[i];
    if (!row.enabled || !row.receiveEnabled) continue;
    const double now = monotonicSeconds();
    const bool live = hasRecentConnectionActivity(row, now) && isConnectionLinkHealthy(row);
    auto stats = tables_.connectionStats.find(row.id);
    auto found = figures.find(row.id);
    if (!live || found == figures.end()) {
      row.lossPercent = 0;
      row.jitterMs = 0;
      replaceConnection(i, row);
      if (stats != tables_.connectionStats.end() && (!live || !hasRecentConnectionActivity(row, monotonicSeconds()))) {
        stats->second.measuredReceiveAudioLatencyMs = 0;
        stats->second.measuredReceiveAudioLatencyInitialized = false;
      }
      continue;
    }
    const auto& s = *found->second;
    ConnectionRuntimeStats next = stats != tables_.connectionStats.end() ? stats->second : ConnectionRuntimeStats{};
    const double t = monotonicSeconds();
    if (s.receivedBlocksPerSecond >= 1) next.lastReceiveAudioPacketAt = t;
    if (s.playedFramesPerSecond >= 1) next.lastReceiveAudioPlayedAt = t;
    // NaN reads as no loss, as no jitter: the engine's figure is not trusted
    // further than a meter would be.
    const double loss = s.lossPercent > 0 ? std::min(s.lossPercent, 100.0) : 0.0;
    row.lossPercent = loss;
    row.jitterMs = s.jitterMs > 0 ? s.jitterMs : 0.0;

    int64_t warnStreak = next.lossWarningStreak;
    int64_t cleanStreak = next.lossCleanStreak;
    if (loss >= kLossWarningPercent) {
      ++warnStreak;
      cleanStreak = 0;
    } else if (loss <= kLossCleanPercent) {
      ++cleanStreak;
      warnStreak = 0;
    } else {
      warnStreak = std::max<int64_t>(warnStreak - 1, 0);
      cleanStreak = std::max<int64_t>(cleanStreak - 1, 0);
    }

    const bool configurationError = ArdvexLinkHealthWarning::isConfigurationError(row.statusReason);
    if (!configurationError && warnStreak >= kLossWarningStreakToWarn) {
      row.status = ArdvexConnectionStatus::warning;
      row.statusReason = playbackLossReason(loss);
    } else if (!configurationError && row.status == ArdvexConnectionStatus::warning &&
               cleanStreak >= kLossCleanStreakToRecover && isTwoWayControlConfirmed(row.id, monotonicSeconds())) {
      row.status = ArdvexConnectionStatus::subscribed;
      row.statusReason = connectedStatusReason(row);
    } else if (row.status == ArdvexConnectionStatus::subscribed) {
      row.statusReason = connectedStatusReason(row);
    }
    replaceConnection(i, row);

    next.measuredReceiveAudioLatencyMs = s.queuedLatencyMs > 0 ? s.queuedLatencyMs : 0.0;
    next.measuredReceiveAudioLatencyInitialized = true;
    next.lossWarningStreak = warnStreak;
    next.lossCleanStreak = cleanStreak;
    tables_.connectionStats[row.id] = next;
    markSubscribedIfValidated(row.id);
  }
}

}  // namespace ardvex::app
