// The reconnect schedule's delays and texts, apart from the state object so
// the whole ladder can be read and tested on its own.

#include "ArdvexApp/state/control/ReconnectBackoff.h"

#include <algorithm>
#include <cmath>

namespace ardvex::app::ReconnectBackoff {
namespace {

std::string wholeSeconds(double delay) { return std::to_string(int64_t(std::trunc(delay))); }

}  // namespace

double delaySeconds(int64_t attemptsSoFar) {
  return std::min(kFirstDelaySeconds * std::pow(2.0, double(attemptsSoFar)), kLongestDelaySeconds);
}

std::string reconnectingText(double delay, int64_t attempt) {
  return "Reconnecting in " + wholeSeconds(delay) + " s (attempt " + std::to_string(attempt) + " of " +
         std::to_string(kMaxAttempts) + ")...";
}

std::string willRetryText(const std::string& name, double delay, int64_t attempt) {
  return "Will retry connect to " + name + " in " + wholeSeconds(delay) + " s (attempt " + std::to_string(attempt) + ")";
}

std::string attemptText(int64_t attempt, const std::string& name) {
  return "Reconnect attempt " + std::to_string(attempt) + " to " + name;
}

std::string gaveUpText() {
  return "Reconnect gave up after " + std::to_string(kMaxAttempts) + " attempts. Toggle Enabled off and on to try again.";
}

}  // namespace ardvex::app::ReconnectBackoff
