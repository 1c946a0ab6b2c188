/*
 * Puts a thread under SCHED_FIFO by way of pthread_setschedparam, whose error number is handed
 * back as the return value and not through errno; the calling-thread form goes through the same
 * retry as the general one.
 */
#include "platform/dispatch/RealtimeScheduling.h"

#include <pthread.h>
#include <sched.h>
#include <sys/resource.h>

#include <cerrno>

namespace ardvex::platform {
namespace {

int setFifo(pthread_t thread, int priority) {
  sched_param parameters{};
  parameters.sched_priority = priority;
  return pthread_setschedparam(thread, SCHED_FIFO | SCHED_RESET_ON_FORK, &parameters);
}

}  // namespace

int setCurrentThreadFifo(int priority) { return setThreadFifo(pthread_self(), priority); }

int setThreadFifo(pthread_t thread, int priority) {
  int result = setFifo(thread, priority);
  if (result == EPERM) {
    rlimit limit{};
    // With a soft limit of 20, a refused request for 50 is tried again at 20. A limit of zero,
    // unlimited, or at least the requested priority offers no lower value to try, so EPERM stands.
    if (getrlimit(RLIMIT_RTPRIO, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY && limit.rlim_cur >= 1 &&
        limit.rlim_cur < static_cast<rlim_t>(priority)) {
      result = setFifo(thread, static_cast<int>(limit.rlim_cur));
    }
  }
  return result;
}

}  // namespace ardvex::platform
