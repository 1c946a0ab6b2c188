#pragma once

#include <pthread.h>

namespace ardvex::platform {

// Puts the calling thread under SCHED_FIFO at `priority`, reset on fork (a
// helper process started from a realtime thread must not inherit it). When
// refused for want of privilege, retries at the RLIMIT_RTPRIO ceiling if
// that allows any realtime priority below the one asked for. Returns 0 when
// SCHED_FIFO is in force, else the error of the last attempt (EPERM when
// the process may not use realtime scheduling). Reports nothing itself:
// callers decide how to say so.
int setCurrentThreadFifo(int priority);
// The same for another thread of this process.
int setThreadFifo(pthread_t thread, int priority);

}  // namespace ardvex::platform
