/*
 * Keeps transmit mode and packet latency consistent. When the mode changes, latencyForMode adapts
 * the latency; when the latency changes, modeForLatency adapts the mode, so the latest choice
 * wins. The allowed lists serve validation and nearest-value lookup for both kinds of mode.
 */
#include "ArdvexCore/policies/ArdvexTransmitModePolicy.h"

#include <array>
#include <cmath>

#include "ArdvexCore/policies/ArdvexCodecPolicy.h"
#include "ArdvexCore/policies/DecimalText.h"
#include "ArdvexCore/policies/NearestEntry.h"

namespace ardvex::ArdvexTransmitModePolicy {
namespace {
constexpr double kVoiceLatencyMs = 20.0;
// At namespace scope because allowedLatenciesMs returns a span, which does not own its elements; a
// local array would leave it dangling.
constexpr std::array<double, 1> kVoiceLatenciesMs = {kVoiceLatencyMs};
}  // namespace

bool requiresFixedLatency(std::string_view mode) { return mode == voiceModeName; }

std::span<const double> allowedLatenciesMs(std::string_view mode) {
  if (requiresFixedLatency(mode)) return kVoiceLatenciesMs;
  return ArdvexCodecPolicy::packetLatencyOptionsMs;
}

bool isLatencyAllowed(std::string_view mode, double latencyMs) {
  for (const double allowed : allowedLatenciesMs(mode)) {
    if (std::fabs(allowed - latencyMs) < 0.01) return true;
  }
  return false;
}

double nearestAllowedLatency(std::string_view mode, double latencyMs) {
  return nearestEntry(allowedLatenciesMs(mode), latencyMs, kVoiceLatencyMs);
}

double latencyForMode(std::string_view mode, double latencyMs) {
  if (!requiresFixedLatency(mode)) return latencyMs;
  // A close value is returned as it came: 19.995 stays 19.995, while 10 becomes 20.
  return std::fabs(latencyMs - kVoiceLatencyMs) <= 0.01 ? latencyMs : kVoiceLatencyMs;
}

std::string modeForLatency(std::string_view mode, double latencyMs) {
  // Only latencies below 20 drop the mode; at 40 it stays, and latencyForMode is what would bring
  // the latency back to 20.
  if (requiresFixedLatency(mode) && latencyMs < kVoiceLatencyMs) return std::string(audioModeName);
  return std::string(mode);
}

std::string adjustmentMessage(std::string_view mode, double latencyMs) {
  if (requiresFixedLatency(mode)) {
    // Below 20 ms the text asks for another mode, otherwise for another latency.
    return std::string(latencyMs < kVoiceLatencyMs ? lowLatencyModeMessage : voiceLatencyMessage);
  }
  std::string message(mode);
  message += " is not valid at ";
  message += shortestDecimalText(latencyMs);
  message += " ms.";
  return message;
}

}  // namespace ardvex::ArdvexTransmitModePolicy
