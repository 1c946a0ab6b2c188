#pragma once

#include <cstdint>
#include <optional>

// The one-to-one patch of a connection's receive channels onto outputs.
// Pure; any thread.
namespace ardvex::ArdvexReceiveAutoPatchPolicy {

// An inclusive range of channel numbers, lowerBound ... upperBound.
struct ChannelRange {
  int64_t lowerBound = 0;
  int64_t upperBound = 0;
  friend constexpr bool operator==(const ChannelRange&, const ChannelRange&) = default;
};

// min(max(count, 0), 128), the rule for patch editing.
int64_t clampedChannelCount(int64_t count);

// With cap = clamp(capacity): nothing when cap < 1; else the range from
// start = min(cap, max(firstChannel, 1)) to min(cap, start + max(count, 1) - 1),
// nothing when that ends before it starts. Any count, however large, is
// safe: the end is capped before it could overflow.
std::optional<ChannelRange> patchRange(int64_t firstChannel, int64_t count, int64_t capacity);

}  // namespace ardvex::ArdvexReceiveAutoPatchPolicy
