/*
 * Reads the monotonic clock as one nanosecond count, unaffected by changes to the wall-clock time.
 */
#include "platform/audio/AudioTimeStamp.h"

#include <time.h>

namespace ardvex::audio {

uint64_t hostTimeNowNanos() {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<uint64_t>(now.tv_sec) * 1'000'000'000u + static_cast<uint64_t>(now.tv_nsec);
}

}  // namespace ardvex::audio
