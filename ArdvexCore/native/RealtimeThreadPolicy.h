#pragma once

#include <pthread.h>

#include <cstdint>

namespace ardvex::native {

// The scheduling a realtime worker asks for. Its period comes from a frame
// count at 48000 Hz whatever the device rate: max(frameCount × 10^9 / 48000,
// 1) ns, truncated to whole nanoseconds (240 frames: 5 ms, 96: 2 ms, 48:
// 1 ms).
//
// Linux has no time-constraint policy with a computation and a constraint
// per period. SCHED_DEADLINE comes closest, but it throttles a thread that
// overruns its budget, and the receive thread must drain a burst of
// datagrams however long that takes; so workers use SCHED_FIFO, with the
// priority assigned rate-monotonically: the shorter the period, the higher
// the priority, one step per started millisecond of period below
// kHighestFifoPriority, never below kLowestFifoPriority.
// 1 ms: 70, 2 ms: 69, 5 ms: 66.
struct RealtimeSchedule {
  uint64_t periodNs = 0;
  int fifoPriority = 0;
};

// Above threaded interrupt handlers (SCHED_FIFO 50 on PREEMPT_RT kernels),
// so that interrupt work queued behind a busy realtime worker cannot hold up
// the audio, and well below the kernel's own watchdog and migration threads
// (99).
inline constexpr int kHighestFifoPriority = 70;
inline constexpr int kLowestFifoPriority = 60;

RealtimeSchedule realtimeScheduleFor(uint32_t frameCount);

// Puts the calling thread under SCHED_FIFO (reset on fork) at the priority of
// realtimeScheduleFor(frameCount). When refused at that priority for want of
// privilege, it retries at the RLIMIT_RTPRIO ceiling if that allows any
// realtime priority. When still refused, the thread keeps its normal
// scheduling, the process-wide fallback count goes up and one line naming
// `threadName` goes to the log sink. Returns whether SCHED_FIFO is in force.
// Called on the thread it applies to, before that thread's realtime loop.
bool applyRealtimeThreadPolicy(uint32_t frameCount, const char* threadName);

// Puts `thread` under SCHED_FIFO (reset on fork) at `fifoPriority`, with the
// same fallback, count and log line as applyRealtimeThreadPolicy; or, for a
// priority of 0, back under normal scheduling (which never reports). Lets a
// pool give its workers the priority of the thread that hands them work.
// Called on any thread of the process; the privilege checked is the caller's.
bool applyFifoPriority(pthread_t thread, int fifoPriority, const char* threadName);

// Where the fallback line goes. The native layer sits below the event log
// and must not depend on it, so the owner of the process installs a plain
// function here (null restores the default, one line on stderr). The sink
// is called on the worker thread that was refused, before its loop starts,
// with a line that is valid only during the call.
using RealtimeLogSink = void (*)(const char* line);
void setRealtimeLogSink(RealtimeLogSink sink);

// How many times this process fell back to normal scheduling.
uint64_t realtimePolicyFallbackCount();

}  // namespace ardvex::native
