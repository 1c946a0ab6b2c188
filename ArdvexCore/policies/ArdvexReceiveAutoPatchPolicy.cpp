#include "ArdvexCore/policies/ArdvexReceiveAutoPatchPolicy.h"

#include <algorithm>

#include "ArdvexCore/policies/ArdvexReceiveChannelCapacityPolicy.h"

namespace ardvex::ArdvexReceiveAutoPatchPolicy {

int64_t clampedChannelCount(int64_t count) { return ArdvexReceiveChannelCapacityPolicy::clampedChannelCount(count); }

std::optional<ChannelRange> patchRange(int64_t firstChannel, int64_t count, int64_t capacity) {
  const int64_t cap = clampedChannelCount(capacity);
  if (cap < 1) return std::nullopt;
  const int64_t start = std::min(cap, std::max<int64_t>(firstChannel, 1));
  // The span is capped at cap first so that start + span cannot overflow;
  // the end is capped at cap anyway, so the result is the same.
  const int64_t span = std::min(std::max<int64_t>(count, 1), cap);
  const int64_t end = std::min(cap, start + span - 1);
  if (end < start) return std::nullopt;
  return ChannelRange{start, end};
}

}  // namespace ardvex::ArdvexReceiveAutoPatchPolicy
