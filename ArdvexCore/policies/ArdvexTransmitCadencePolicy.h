#pragma once

#include <array>
#include <cstdint>
#include <optional>

// Send cadence: packet intervals, packets per bucket tick and per second, and
// the upward ramp of a connection's packet interval. Intervals in ms. Pure
// functions; any thread may call them.
namespace ardvex::ArdvexTransmitCadencePolicy {

// Upper bound of the 2.5 ms bucket.
inline constexpr double lowLatencyThresholdMs = 2.51;
// Published with the cadence rules; no rule here reads it.
inline constexpr double intervalCeilingMs = 60.0;
// The smallest interval used as a divisor.
inline constexpr double minimumIntervalMs = 0.001;

// max(frameCount, 1) x 1000 / max(sampleRate, 1).
double packetIntervalMs(int64_t frameCount, int64_t sampleRate);

// The tick interval of the bucket that intervalMs falls into: 2.5, 5, 10 or 20.
double snappedIntervalMs(double intervalMs);

// Packets of this interval in one tick of its bucket:
// round(snapped / max(intervalMs, 0.001)), at least 1.
int64_t packetsPerTick(double intervalMs);

// round(1000 / max(intervalMs, 0.001)), at least 1.
int64_t packetsPerSecond(double intervalMs);

}  // namespace ardvex::ArdvexTransmitCadencePolicy

// The application raises a connection's packet interval one bucket interval
// at a time rather than jumping, so the receiver's buffer follows gradually.
namespace ardvex::ArdvexTransmitCadenceRampPolicy {

// The intervals a ramp may stop at, in order.
inline constexpr std::array<double, 4> rampStepsMs = {2.5, 5.0, 10.0, 20.0};
// Tolerance of every ramp comparison.
inline constexpr double rampMarginMs = 0.0001;

// The next interval on the way from current up to target. A downward or equal
// change goes straight to target.
double nextInterval(double currentMs, double targetMs);

// nextInterval when it lies below target - 0.0001, else none.
std::optional<double> nextIntermediateInterval(double currentMs, double targetMs);

// Whether nextIntermediateInterval gives a value.
bool hasIntermediateStep(double currentMs, double targetMs);

}  // namespace ardvex::ArdvexTransmitCadenceRampPolicy

// Opus packets per second of a stream.
namespace ardvex::ArdvexOpusPacketCadencePolicy {

// max(packetsPerInterval, 0) x ArdvexTransmitCadencePolicy::packetsPerSecond(intervalMs).
int64_t opusPacketsPerSecond(int64_t packetsPerInterval, double intervalMs);

}  // namespace ardvex::ArdvexOpusPacketCadencePolicy
