/*
 * Measures scheduling stalls by sleeping to absolute deadlines on a dedicated thread and comparing
 * the clock with each deadline on waking. The constructor starts run(), which pins itself, asks
 * for SCHED_FIFO and then loops until the destructor sets the stop flag. The loop adds to atomic
 * counters that take() reads and zeroes.
 */
#include "testsupport/MachineStallWatch.h"

#include <pthread.h>
#include <sched.h>
#include <time.h>

#include "platform/dispatch/RealtimeScheduling.h"

namespace ardvex::test {

namespace {

constexpr int64_t kPeriodNanos = 1'000'000;

int64_t nanosOf(const timespec& t) { return int64_t(t.tv_sec) * 1'000'000'000 + t.tv_nsec; }

timespec timespecOf(int64_t nanos) {
  return {static_cast<time_t>(nanos / 1'000'000'000), static_cast<long>(nanos % 1'000'000'000)};
}

// The last core the process may run on: a stall of the whole machine shows
// on any core, and one of the process's own keeps the watch inside the
// cores the test was given.
int lastAllowedCore() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) != 0) return -1;
  for (int core = CPU_SETSIZE - 1; core >= 0; --core) {
    if (CPU_ISSET(core, &set)) return core;
  }
  return -1;
}

}  // namespace

// The thread may touch the counters at once, which is sound because thread_ is declared after them
// and so is initialized last.
MachineStallWatch::MachineStallWatch() : thread_([this] { run(); }) {}

MachineStallWatch::~MachineStallWatch() {
  stop_.store(true, std::memory_order_relaxed);
  thread_.join();
}

// Each counter is swapped on its own, so a wake-up landing during the call can be split between
// two takes.
MachineStallWatch::Figures MachineStallWatch::take() {
  Figures f;
  f.wakeups = wakeups_.exchange(0, std::memory_order_relaxed);
  f.over2Ms = over2_.exchange(0, std::memory_order_relaxed);
  f.over5Ms = over5_.exchange(0, std::memory_order_relaxed);
  f.over10Ms = over10_.exchange(0, std::memory_order_relaxed);
  f.longestMs = double(longestNanos_.exchange(0, std::memory_order_relaxed)) / 1e6;
  f.realtime = realtime_.load(std::memory_order_relaxed);
  return f;
}

void MachineStallWatch::run() {
  if (const int core = lastAllowedCore(); core >= 0) {
    cpu_set_t set;
    CPU_ZERO(&set);
    CPU_SET(core, &set);
    pthread_setaffinity_np(pthread_self(), sizeof set, &set);
  }
  realtime_.store(platform::setCurrentThreadFifo(sched_get_priority_max(SCHED_FIFO)) == 0,
                  std::memory_order_relaxed);
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  int64_t deadline = nanosOf(now);
  while (!stop_.load(std::memory_order_relaxed)) {
    deadline += kPeriodNanos;
    const timespec at = timespecOf(deadline);
    clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &at, nullptr);
    clock_gettime(CLOCK_MONOTONIC, &now);
    const int64_t late = nanosOf(now) - deadline;
    wakeups_.fetch_add(1, std::memory_order_relaxed);
    // The thresholds are cumulative: a wake-up 12 ms late counts in all three.
    if (late > 2'000'000) over2_.fetch_add(1, std::memory_order_relaxed);
    if (late > 5'000'000) over5_.fetch_add(1, std::memory_order_relaxed);
    if (late > 10'000'000) over10_.fetch_add(1, std::memory_order_relaxed);
    int64_t longest = longestNanos_.load(std::memory_order_relaxed);
    // A failed exchange reloads `longest`, so the loop also copes with take() zeroing the maximum
    // in between.
    while (late > longest && !longestNanos_.compare_exchange_weak(longest, late, std::memory_order_relaxed)) {
    }
    // After a 20 ms stall, keeping the old deadline would make about 19 more wake-ups late.
    if (late > kPeriodNanos) deadline = nanosOf(now);
  }
}

}  // namespace ardvex::test
