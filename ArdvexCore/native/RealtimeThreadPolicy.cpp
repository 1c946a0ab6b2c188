/*
 * Derives a SCHED_FIFO priority from a frame count and asks the platform layer to put a thread
 * under it. A refusal is counted and logged rather than thrown, so the caller's thread carries on.
 * The sink and the counter are process-wide atomics, so several threads may report at once.
 */
#include "ArdvexCore/native/RealtimeThreadPolicy.h"

#include "platform/dispatch/RealtimeScheduling.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>

namespace ardvex::native {
namespace {

std::atomic<RealtimeLogSink> gLogSink{nullptr};
std::atomic<uint64_t> gFallbackCount{0};

constexpr uint64_t kNanosPerMilli = 1000000;

void reportFallback(const char* threadName, int error) {
  gFallbackCount.fetch_add(1, std::memory_order_relaxed);
  char line[256];
  std::snprintf(line, sizeof line, "Realtime scheduling refused for thread \"%s\" (%s); it runs with normal scheduling",
                threadName != nullptr ? threadName : "", strerrordesc_np(error));
  // One load into a local: a sink replaced by null between the test and the call cannot be called
  // as null.
  if (const RealtimeLogSink sink = gLogSink.load(std::memory_order_acquire)) {
    sink(line);
  } else {
    std::fprintf(stderr, "%s\n", line);
  }
}

}  // namespace

RealtimeSchedule realtimeScheduleFor(uint32_t frameCount) {
  // The floor of 1 ns gives a frame count of 0 a non-zero period and thus the highest priority.
  const double periodNanos = std::max(static_cast<double>(frameCount) * 1e9 / 48000.0, 1.0);
  RealtimeSchedule schedule;
  schedule.periodNs = static_cast<uint64_t>(periodNanos);
  // Rounds up to started milliseconds: 241 frames last 5020833 ns, which makes 6, so 5 steps and
  // priority 65. From 11 started milliseconds on, the steps stay at 10 and the priority at 60.
  const uint64_t startedMillis = (schedule.periodNs + kNanosPerMilli - 1) / kNanosPerMilli;
  const uint64_t steps = std::min<uint64_t>(startedMillis > 0 ? startedMillis - 1 : 0,
                                            kHighestFifoPriority - kLowestFifoPriority);
  schedule.fifoPriority = kHighestFifoPriority - static_cast<int>(steps);
  return schedule;
}

bool applyRealtimeThreadPolicy(uint32_t frameCount, const char* threadName) {
  return applyFifoPriority(pthread_self(), realtimeScheduleFor(frameCount).fifoPriority, threadName);
}

bool applyFifoPriority(pthread_t thread, int fifoPriority, const char* threadName) {
  // False here only says that SCHED_FIFO is not in force; the fallback count stays as it was.
  if (fifoPriority <= 0) {
    const sched_param normal{};
    (void)pthread_setschedparam(thread, SCHED_OTHER | SCHED_RESET_ON_FORK, &normal);
    return false;
  }
  const int result = platform::setThreadFifo(thread, fifoPriority);
  if (result == 0) return true;
  reportFallback(threadName, result);
  return false;
}

void setRealtimeLogSink(RealtimeLogSink sink) { gLogSink.store(sink, std::memory_order_release); }

uint64_t realtimePolicyFallbackCount() { return gFallbackCount.load(std::memory_order_relaxed); }

}  // namespace ardvex::native
