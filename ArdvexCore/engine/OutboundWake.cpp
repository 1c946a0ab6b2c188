/*
 * Turns the times a pump noted into one sleep length.
 */
#include "ArdvexCore/engine/OutboundWake.h"

#include <algorithm>

namespace ardvex::engine {

double OutboundWake::waitSeconds() const {
  double wait = std::max(backstopSeconds, 0.0);
  const double block = captureBlockSeconds;
  const bool capturing = block > 0 && now - lastCaptureSeconds < 2 * block;
  if (capturing) wait = std::max(wait, 1.5 * block);
  if (earliestReleaseSeconds <= 0) return wait;
  double due = earliestReleaseSeconds;
  if (capturing) {
    const double nextCapture = lastCaptureSeconds + block;
    const double lateness = block / 4;
    // With 128 frames at 48 kHz, a release due 2.5 ms after capture moves to 3.17 ms, past the
    // signal expected at 2.67 ms.
    if (due < nextCapture && due + lateness >= nextCapture) due += lateness;
  }
  return std::clamp(due - now, 0.0, wait);
}

}  // namespace ardvex::engine
