#pragma once

#include <cstdint>

namespace ardvex::wire {

// Monotonic time of this host, unaffected by wall-clock changes. Every
// timeout, retry schedule, probe timestamp and datagram header timestamp of
// the wire and transport layers is in this time base.
//
// Safe on any thread, the realtime threads included: one vDSO clock read,
// no lock, no allocation.
namespace NativeClock {

// Seconds since an arbitrary origin (the host's boot); never goes backwards.
double monotonicSeconds();

// The header timestamp form: monotonicSeconds() × 1000, truncated.
uint64_t monotonicMillis();

// Seconds × 1000, truncated towards zero, as the datagram header carries
// them. Negative and non-finite inputs give 0.
uint64_t millisFromSeconds(double seconds);

}  // namespace NativeClock
}  // namespace ardvex::wire
