#pragma once

#include <cstdint>

// The copy factor of the engine's Opus datagrams: at the 2.5 ms interval each
// Opus datagram goes out twice, since a lost one leaves a gap too short to
// conceal well. Pure; any thread may call it.
namespace ardvex::ArdvexRedundancyPolicy {

inline constexpr int64_t lowLatencyOpusCopies = 2;
inline constexpr int64_t defaultCopies = 1;
inline constexpr int64_t maxCopies = 4;

// 2 for Opus at packet intervals up to 2.51 ms, else 1.
int64_t packetCopies(bool isOpus, double packetIntervalMs);

// copies limited to 1 ... 4.
int64_t clampedCopies(int64_t copies);

}  // namespace ardvex::ArdvexRedundancyPolicy
