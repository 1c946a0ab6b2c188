#include "ArdvexCore/wire/NativeClock.h"

#include <cmath>
#include <ctime>

namespace ardvex::wire::NativeClock {

double monotonicSeconds() {
  // CLOCK_MONOTONIC already counts nanoseconds, so the tick-to-nanosecond
  // timebase that a tick counter would need is 1/1 here and nothing has to be
  // cached. CLOCK_MONOTONIC_RAW was rejected: it is not served by the vDSO on
  // every kernel and would cost a system call per packet.
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  const uint64_t nanos = static_cast<uint64_t>(now.tv_sec) * 1'000'000'000u + static_cast<uint64_t>(now.tv_nsec);
  return static_cast<double>(nanos) / 1e9;
}

uint64_t monotonicMillis() { return millisFromSeconds(monotonicSeconds()); }

uint64_t millisFromSeconds(double seconds) {
  const double millis = seconds * 1000.0;
  // 2^64 as a double; anything at or above it does not fit.
  if (!(millis > 0.0)) return 0;
  if (millis >= 18446744073709551616.0) return UINT64_MAX;
  return static_cast<uint64_t>(millis);
}

}  // namespace ardvex::wire::NativeClock
