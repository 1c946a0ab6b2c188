#pragma once

#include <cstdint>
#include <optional>
#include <span>

// How many receive channels a connection announces, keeps and grows to.
// Counts are signed; every result lies in 0 ... 128, the channels of the
// largest stream. clamp(n) below is min(max(n, 0), 128). Pure; any thread.
namespace ardvex::ArdvexReceiveChannelCapacityPolicy {

inline constexpr int64_t maxReceiveChannelCount = 128;

// clamp(n).
int64_t clampedChannelCount(int64_t count);

// The same rule, for a connection's saved and peer-announced counts.
int64_t clampedReceiveChannelCount(int64_t count);

// The largest count capped at 128; 0 for no counts or when the largest is
// below 1.
int64_t channelCapacity(std::span<const int64_t> counts);

// What the control message announces to a peer: 0 when receiving is off,
// else channelCapacity(counts).
int64_t advertisedChannelCapacity(bool receiveEnabled, std::span<const int64_t> counts);

// max(clamp(current), clamp(seen), clamp(required)).
int64_t grownChannelCapacity(int64_t current, int64_t seen, int64_t required);

// First match wins: 0 when receiving is off; clamp(fixedCount) when a fixed
// count is set, whatever the others; clamp(primaryCount) when it is at least
// 1; else clamp(max(fallbackCountA, fallbackCountB)).
int64_t receiveChannelCount(bool receiveEnabled, std::optional<int64_t> fixedCount, int64_t primaryCount,
                            int64_t fallbackCountA, int64_t fallbackCountB);

}  // namespace ardvex::ArdvexReceiveChannelCapacityPolicy
