#pragma once

namespace ardvex {

// How a connection's metrics combine into the latency figures the
// application shows. All values are milliseconds. Pure; called on the
// application's main thread.
namespace ArdvexConnectionMetricPolicy {

// One-way link latency from the engine's round-trip time to the peer:
// half of it, and 0 for a negative round trip. Not-a-number stays NaN.
double oneWayLatencyMs(double roundTripMs);

// `value` when it is 0 or more, else 0 (not-a-number included).
double nonNegativeMs(double value);

// Whether all four parts of a latency figure are known.
bool isLatencyKnown(bool a, bool b, bool c, bool d);

// `value` when all four parts are known and it is 0 or more, else 0.
double latencyIfKnown(bool a, bool b, bool c, bool d, double value);

// The sum of the parts that are 0 or more; negative and not-a-number parts
// count as 0.
double summedLatencyMs(double x, double y, double z);

}  // namespace ArdvexConnectionMetricPolicy
}  // namespace ardvex
