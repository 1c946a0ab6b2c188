#pragma once

#include <span>
#include <string>
#include <string_view>

// Rules between a connection's transmit mode (any text; only "Voice" has
// rules of its own, compared by exact text) and its packet latency in ms,
// with the texts shown when one forces the other to change. Pure functions;
// any thread may call them.
namespace ardvex::ArdvexTransmitModePolicy {

inline constexpr std::string_view audioModeName = "Audio";
inline constexpr std::string_view voiceModeName = "Voice";
inline constexpr std::string_view pcm16ModeName = "PCM 16";
inline constexpr std::string_view pcm24ModeName = "PCM 24";
inline constexpr std::string_view adjustmentAlertTitle = "Automatic Mode Adjustment";
inline constexpr std::string_view voiceLatencyMessage = "To use Voice mode, Latency must be set to 20ms.";
inline constexpr std::string_view lowLatencyModeMessage = "To use latencies under 20ms, Mode must be set to 'Audio'.";

// mode == "Voice".
bool requiresFixedLatency(std::string_view mode);

// [20] for "Voice", else [2.5, 5, 10, 20]. The span views static storage.
std::span<const double> allowedLatenciesMs(std::string_view mode);

// Some allowed latency lies strictly within 0.01 ms of latencyMs.
bool isLatencyAllowed(std::string_view mode, double latencyMs);

// The allowed latency nearest to latencyMs; a tie picks the earlier entry.
double nearestAllowedLatency(std::string_view mode, double latencyMs);

// The latency to use after the mode became `mode`: "Voice" forces 20 unless
// the latency already lies within 0.01 ms of it (inclusive).
double latencyForMode(std::string_view mode, double latencyMs);

// The mode to use after the latency became latencyMs: "Voice" below 20 ms
// falls back to "Audio"; anything else is kept.
std::string modeForLatency(std::string_view mode, double latencyMs);

// The text of a mode/latency conflict; for modes other than "Voice":
// "<mode> is not valid at <latency> ms." with the latency as its shortest
// round-trip decimal ("7.0", "2.5").
std::string adjustmentMessage(std::string_view mode, double latencyMs);

}  // namespace ardvex::ArdvexTransmitModePolicy
