#pragma once

#include <cstdint>
#include <string>

namespace ardvex::app::ReconnectBackoff {

// Attempts scheduled after a dropped route before the schedule gives up.
inline constexpr int64_t kMaxAttempts = 10;
inline constexpr double kFirstDelaySeconds = 1.0;
inline constexpr double kLongestDelaySeconds = 30.0;

// The wait before the attempt that follows `attemptsSoFar` earlier ones:
// 1, 2, 4, 8, 16, then 30 s.
double delaySeconds(int64_t attemptsSoFar);

// "Reconnecting in 4 s (attempt 3 of 10)..." (whole seconds, fraction
// dropped).
std::string reconnectingText(double delay, int64_t attempt);
// "Will retry connect to <name> in 4 s (attempt 3)".
std::string willRetryText(const std::string& name, double delay, int64_t attempt);
// "Reconnect attempt 3 to <name>".
std::string attemptText(int64_t attempt, const std::string& name);
std::string gaveUpText();

}  // namespace ardvex::app::ReconnectBackoff
