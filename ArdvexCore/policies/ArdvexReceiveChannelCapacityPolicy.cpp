/*
 * Brings channel counts of whatever origin into the allowed range, so that zero or negative input
 * always ends up as no channels. Single counts go through clampedChannelCount, lists through
 * channelCapacity.
 */
#include "ArdvexCore/policies/ArdvexReceiveChannelCapacityPolicy.h"

#include <algorithm>

namespace ardvex::ArdvexReceiveChannelCapacityPolicy {

int64_t clampedChannelCount(int64_t count) { return std::clamp<int64_t>(count, 0, maxReceiveChannelCount); }

int64_t clampedReceiveChannelCount(int64_t count) { return clampedChannelCount(count); }

int64_t channelCapacity(std::span<const int64_t> counts) {
  if (counts.empty()) return 0;
  const int64_t largest = *std::max_element(counts.begin(), counts.end());
  if (largest < 1) return 0;
  return std::min(largest, maxReceiveChannelCount);
}

int64_t advertisedChannelCapacity(bool receiveEnabled, std::span<const int64_t> counts) {
  return receiveEnabled ? channelCapacity(counts) : 0;
}

int64_t grownChannelCapacity(int64_t current, int64_t seen, int64_t required) {
  // The result never falls below the clamped current value, so capacity only grows: 2, -1 and 200
  // give 128.
  return std::max({clampedChannelCount(current), clampedChannelCount(seen), clampedChannelCount(required)});
}

int64_t receiveChannelCount(bool receiveEnabled, std::optional<int64_t> fixedCount, int64_t primaryCount,
                            int64_t fallbackCountA, int64_t fallbackCountB) {
  if (!receiveEnabled) return 0;
  if (fixedCount) return clampedChannelCount(*fixedCount);
  // A primary count of 0 falls through, so fallbacks 2 and 6 give 6, whereas a fixed count of 0
  // has already returned 0.
  if (primaryCount >= 1) return clampedChannelCount(primaryCount);
  return clampedChannelCount(std::max(fallbackCountA, fallbackCountB));
}

}  // namespace ardvex::ArdvexReceiveChannelCapacityPolicy
