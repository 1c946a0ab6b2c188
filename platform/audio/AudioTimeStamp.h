#pragma once

#include <cstdint>

namespace ardvex::audio {

// Which fields of an AudioTimeStamp hold a value.
inline constexpr uint32_t kAudioTimeStampSampleTimeValid = 0x1;
inline constexpr uint32_t kAudioTimeStampHostTimeValid = 0x2;
inline constexpr uint32_t kAudioTimeStampRateScalarValid = 0x4;

// When a buffer of audio was (or will be) at the converters.
//
// Host time is CLOCK_MONOTONIC in nanoseconds, the one time base of the
// whole process, so its timebase is 1/1: seconds = hostTime / 1e9. It is
// meaningful only when `flags` has kAudioTimeStampHostTimeValid; a device
// that cannot place a cycle on the host clock clears that flag and consumers
// must then ignore `hostTime`.
//
// Sample time counts the device's frames since it last started, so it
// restarts at 0 with every start. `rateScalar` is the device's measured
// frames per host second over its nominal rate (1.0 for a perfect clock).
struct AudioTimeStamp {
  double sampleTime = 0;
  uint64_t hostTime = 0;
  double rateScalar = 0;
  uint32_t flags = 0;

  bool hasHostTime() const { return (flags & kAudioTimeStampHostTimeValid) != 0; }
};

// CLOCK_MONOTONIC now, in nanoseconds. Callable on realtime threads (a vDSO
// read, no system call).
uint64_t hostTimeNowNanos();

}  // namespace ardvex::audio
