#pragma once

#include <cstdint>

// How much receive buffer a stream's jitter and loss call for, and when its
// queued latency counts as excessive. Times in ms unless named seconds. Pure
// functions; any thread may call them.
namespace ardvex::ArdvexRXBudgetPolicy {

// No stream is recommended less receive buffer than this.
inline constexpr double targetFloorMs = 40.0;
inline constexpr double jitterMultiplier = 1.5;
// The engine's relative-delay peak tracker settings.
inline constexpr double relativeDelayPeakHalfLifeSeconds = 12.0;
inline constexpr double relativeDelaySpikeFactor = 1.6;
inline constexpr double relativeDelaySpikeFloorSeconds = 0.05;
inline constexpr int64_t relativeDelaySpikesNeeded = 2;
inline constexpr double relativeDelaySpikeWindowSeconds = 20.0;
// Automatic latency: a loss fraction above this marks the network stressed.
inline constexpr double stressedLossFraction = 0.02;
// Automatic latency: at or below this loss fraction no loss padding is added.
inline constexpr double lossPaddingThresholdFraction = 0.001;
// Automatic latency: the clean span before a step down.
inline constexpr double cleanSpanSeconds = 5.0;
// Queued latency this far above the buffer counts as excessive.
inline constexpr double excessLatencyMarginMs = 5000.0;

// 1.5 x jitterMs when jitter is non-negative and that reaches 40; otherwise
// 40 (also for negative or NaN jitter).
double targetBufferMs(double jitterMs);

// The smallest receive-buffer option at or above targetBufferMs(jitterMs),
// or the largest option when none is.
double recommendedBufferMs(double jitterMs);

// targetBufferMs(jitterMs) <= bufferMs.
bool bufferCoversJitter(double bufferMs, double jitterMs);

// max(bufferMs, 0) + 5000.
double excessLatencyThresholdMs(double bufferMs);

// x limited to 0 ... 1.
double clampUnit(double x);

// 0 up to 0.1 % loss; then 4 rising linearly (16 / 0.3 per unit of loss) to
// its cap of 20 at 30.1 %. NaN counts as no loss.
double lossFactor(double lossFraction);

// max(jitterMs, 0) x lossFactor(lossFraction).
double lossPaddingMs(double jitterMs, double lossFraction);

}  // namespace ardvex::ArdvexRXBudgetPolicy
