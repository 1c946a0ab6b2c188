/*
 * Picks how often a datagram is sent, doubling only Opus at short packet intervals, and limits
 * copy counts given from elsewhere.
 */
#include "ArdvexCore/policies/ArdvexRedundancyPolicy.h"

#include <algorithm>

#include "ArdvexCore/policies/ArdvexCodecPolicy.h"

namespace ardvex::ArdvexRedundancyPolicy {

int64_t packetCopies(bool isOpus, double packetIntervalMs) {
  // A NaN interval fails the comparison and gets defaultCopies.
  return isOpus && packetIntervalMs <= ArdvexCodecPolicy::lowLatencyThresholdMs ? lowLatencyOpusCopies
                                                                               : defaultCopies;
}

int64_t clampedCopies(int64_t copies) { return std::clamp<int64_t>(copies, 1, maxCopies); }

}  // namespace ardvex::ArdvexRedundancyPolicy
