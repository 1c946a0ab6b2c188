#pragma once

#include <cstdint>

// The keepalive health stage of a connection from the time since its peer
// last spoke. Pure; any thread.
namespace ardvex::ArdvexKeepaliveStagePolicy {

enum class Stage : uint8_t { healthy, unstable, degraded, warning, critical, dead };

// Seconds since the last traffic from the peer at which each stage begins.
inline constexpr double unstableAfterSeconds = 5;
inline constexpr double degradedAfterSeconds = 10;
inline constexpr double warningAfterSeconds = 20;
inline constexpr double criticalAfterSeconds = 40;
inline constexpr double deadAfterSeconds = 60;

// The first threshold the silence is below decides: below 5 s healthy (a
// negative silence too), below 10 unstable, below 20 degraded, below 40
// warning, below 60 critical, otherwise dead; not a number is dead.
Stage stage(double secondsSinceLastTraffic);

constexpr bool isDead(Stage stage) { return stage == Stage::dead; }

}  // namespace ardvex::ArdvexKeepaliveStagePolicy
