#include "ArdvexCore/policies/ArdvexConnectionMetricPolicy.h"

#include <algorithm>

namespace ardvex::ArdvexConnectionMetricPolicy {

double oneWayLatencyMs(double roundTripMs) { return std::max(roundTripMs, 0.0) * 0.5; }

// Written as "value >= 0" so that a NaN, for which every comparison is
// false, falls to 0.
double nonNegativeMs(double value) { return value >= 0 ? value : 0; }

bool isLatencyKnown(bool a, bool b, bool c, bool d) { return a && b && c && d; }

double latencyIfKnown(bool a, bool b, bool c, bool d, double value) {
  return isLatencyKnown(a, b, c, d) ? nonNegativeMs(value) : 0;
}

double summedLatencyMs(double x, double y, double z) { return nonNegativeMs(x) + nonNegativeMs(y) + nonNegativeMs(z); }

}  // namespace ardvex::ArdvexConnectionMetricPolicy
