#include "platform/dispatch/RealtimeScheduling.h"

#include <pthread.h>
#include <sched.h>
#include <sys/resource.h>

#include <cerrno>

namespace ardvex::platform {
namespace {

int setFifo(int priority) {
  sched_param parameters{};
  parameters.sched_priority = priority;
  return pthread_setschedparam(pthread_self(), SCHED_FIFO | SCHED_RESET_ON_FORK, &parameters);
}

}  // namespace

int setCurrentThreadFifo(int priority) {
  int result = setFifo(priority);
  if (result == EPERM) {
    rlimit limit{};
    if (getrlimit(RLIMIT_RTPRIO, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY && limit.rlim_cur >= 1 &&
        limit.rlim_cur < static_cast<rlim_t>(priority)) {
      result = setFifo(static_cast<int>(limit.rlim_cur));
    }
  }
  return result;
}

}  // namespace ardvex::platform
