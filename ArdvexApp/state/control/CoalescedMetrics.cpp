// What the 0.1 s drain applies of a received packet: activity, the peer's
// rate and packet duration, the receive channel count (which only grows),
// the selected row's latency and rate, and the status reasons that depend
// on received audio. Also the latency a row shows: its five parts and the
// smoothed total.

#include <algorithm>
#include <cmath>

#include "ArdvexApp/state/BridgeAppState.h"
#include "ArdvexCore/policies/ArdvexReceiveChannelCapacityPolicy.h"

namespace ardvex::app {
namespace {

constexpr int64_t kMaxReceiveChannels = 128;
// The shown latency moves at most once per step. A gap of kDisplayJumpMs or more to the estimate
// closes with the shorter time constant, a smaller gap with the longer one.
constexpr double kDisplayStepSeconds = 0.5;
constexpr double kDisplayJumpMs = 150.0;
constexpr double kDisplayJumpTauSeconds = 4.0;
constexpr double kDisplaySettleTauSeconds = 15.0;

// NaN fails the comparison too, so it becomes 0 rather than spreading into a sum.
double notNegative(double value) { return value > 0 ? value : 0.0; }

}  // namespace

void BridgeAppState::applyPacketMetric(const PacketMetric& metric) {
  assertGuiThread();
  const double now = monotonicSeconds();
  const auto id = connectionIDForStreamID(metric.streamID);
  if (!id) return;
  auto index = indexOfConnection(*id);
  if (!index || !connections()[*index].enabled || !connections()[*index].receiveEnabled) return;

  // A working copy, created with defaults on the row's first packet. It is stored back before
  // markSubscribedIfValidated and the status reason below, whose sample rate mismatch comes from
  // these statistics.
  ConnectionRuntimeStats stats = tables_.connectionStats[*id];
  stats.sampleRate = metric.sampleRate;
  stats.sampleRateMismatch = metric.sampleRateMismatch;
  // 480 frames at 48000 Hz make 10 ms. A packet without frames or without a rate keeps the last
  // duration, and the division never sees a zero rate.
  if (metric.frameCount != 0 && metric.sampleRate > 0) {
    stats.observedPacketLatencyMs = double(metric.frameCount) * 1000.0 / double(metric.sampleRate);
  }
  // The highest channel this packet reaches, not its own width: 8 channels at offset 8 give 16.
  const int64_t channels = std::clamp<int64_t>(metric.channelOffset + metric.payloadChannelCount, 0, kMaxReceiveChannels);
  const bool grew = recordReceiveChannelCount(channels, *id, stats);
  stats.lastActivityAt = now;
  stats.lastReceiveAudioPacketAt = now;
  if (selectedConnectionID() == *id && stats.latencyInitialized) {
    setLatencyMs(stats.latencyMs);
    setConnectionSampleRate(metric.sampleRate);
  }
  tables_.connectionStats[*id] = stats;
  markSubscribedIfValidated(*id);

  // The row is looked up again after the calls above, which may have replaced it, so that no stale
  // copy is written back.
  index = indexOfConnection(*id);
  if (index && connections()[*index].status == ArdvexConnectionStatus::subscribed) {
    auto row = connections()[*index];
    auto reason = connectedStatusReason(row);
    if (reason != row.statusReason) {
      row.statusReason = std::move(reason);
      replaceConnection(*index, std::move(row));
    }
  }
  index = indexOfConnection(*id);
  static const std::string kNotPatchedLine = "Receiving audio but not patched to playback";
  if (index && connections()[*index].statusReason == "Receiving but not patched" && statusText() != kNotPatchedLine) {
    setStatusText(kNotPatchedLine);
  }
  // Saving and updating the receive runtime wait for real growth; a steady stream triggers
  // neither.
  if (grew) {
    scheduleConfigurationSave();
    scheduleRealtimeReceiveRuntimeUpdate(false);
  }
}

// Raises the count in three places: the caller's statistics (stored by the caller), the published
// map and the row. The result speaks for the row alone: with 16 remembered there, a grown count of
// 8 returns false even if the other two rose.
bool BridgeAppState::recordReceiveChannelCount(int64_t channels, const Uuid& id, ConnectionRuntimeStats& stats) {
  const int64_t count = ArdvexReceiveChannelCapacityPolicy::clampedReceiveChannelCount(channels);
  if (count < 1) return false;
  const int64_t grown = ArdvexReceiveChannelCapacityPolicy::grownChannelCapacity(stats.receiveChannelCount, count, 0);
  stats.receiveChannelCount = grown;
  if (auto known = receiveChannelCounts().find(id); known == receiveChannelCounts().end() || known->second < grown) {
    auto counts = receiveChannelCounts();
    counts[id] = grown;
    setReceiveChannelCounts(std::move(counts));
  }
  auto index = indexOfConnection(id);
  if (!index || grown <= connections()[*index].lastKnownReceiveChannelCount) return false;
  auto row = connections()[*index];
  row.lastKnownReceiveChannelCount = grown;
  replaceConnection(*index, std::move(row));
  return true;
}

std::optional<AudioLatencyBreakdown> BridgeAppState::audioLatencyBreakdown(const Uuid& id) const {
  auto stats = tables_.connectionStats.find(id);
  if (stats == tables_.connectionStats.end() || !stats->second.latencyInitialized) return std::nullopt;
  auto index = indexOfConnection(id);
  if (!index) return std::nullopt;
  const auto& row = connections()[*index];
  if (!row.enabled || !row.receiveEnabled) return std::nullopt;
  const auto& s = stats->second;
  AudioLatencyBreakdown breakdown;
  breakdown.networkMs = notNegative(s.latencyMs);
  breakdown.remoteCaptureMs = notNegative(s.remoteCaptureLatencyMs);
  // The peer's own figure wins when it is positive; otherwise the duration worked out from
  // received packets stands in.
  breakdown.packetMs = notNegative(s.remotePacketLatencyMs > 0 ? s.remotePacketLatencyMs : s.observedPacketLatencyMs);
  // The measured queue counts only for an automatic buffer. applyAudioDiagnostics clears the flag
  // when the row is no longer live, and the configured buffer is shown again.
  breakdown.receiveBufferMs =
      notNegative(row.receiveBufferAutoEnabled && s.measuredReceiveAudioLatencyInitialized
                      ? s.measuredReceiveAudioLatencyMs
                      : row.receiveAudioBufferMs);
  if (auto device = selectedOutputDevice()) {
    breakdown.playbackDeviceMs = notNegative(device->outputLatencyMs(engine_->outputCallbackFrameCount()).value_or(0));
  }
  return breakdown;
}

// Exponential smoothing towards the estimate, scaled by the time passed. After 0.5 s a 30 ms gap
// closes by about 1 ms (tau 15), a 200 ms gap by about 23.5 ms (tau 4). The first estimate is
// taken as it is.
double BridgeAppState::displayedAudioLatencyMs(const Uuid& id, double estimateMs) {
  assertGuiThread();
  const double now = monotonicSeconds();
  ConnectionRuntimeStats& stats = tables_.connectionStats[id];
  if (!stats.displayedAudioLatencyInitialized) {
    stats.displayedAudioLatencyMs = estimateMs;
    stats.displayedAudioLatencyInitialized = true;
    stats.displayedAudioLatencyUpdatedAt = now;
    return estimateMs;
  }
  const double dt = now - stats.displayedAudioLatencyUpdatedAt;
  // The timestamp stays untouched here, so frequent callers still add up to a full step.
  if (dt < kDisplayStepSeconds) return stats.displayedAudioLatencyMs;
  const double delta = estimateMs - stats.displayedAudioLatencyMs;
  const double tau = std::abs(delta) >= kDisplayJumpMs ? kDisplayJumpTauSeconds : kDisplaySettleTauSeconds;
  stats.displayedAudioLatencyMs += (1.0 - std::exp(-dt / tau)) * delta;
  stats.displayedAudioLatencyUpdatedAt = now;
  return stats.displayedAudioLatencyMs;
}

}  // namespace ardvex::app
