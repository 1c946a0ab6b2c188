#include "ArdvexCore/native/ParallelFor.h"

#include <linux/futex.h>
#include <sched.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <system_error>

#include "ArdvexCore/native/RealtimeThreadPolicy.h"
#include "ArdvexCore/native/ThreadShims.h"

namespace ardvex::native {
namespace {

// Raw futexes rather than std::atomic::wait: the wait and the wake are then
// exactly one system call each, with no spinning or shared waiter table
// whose behaviour changes between library versions.
void futexWait(std::atomic<uint32_t>& word, uint32_t expected) {
  (void)syscall(SYS_futex, reinterpret_cast<uint32_t*>(&word), FUTEX_WAIT_PRIVATE, expected, nullptr, nullptr, 0);
}

void futexWake(std::atomic<uint32_t>& word, int waiters) {
  (void)syscall(SYS_futex, reinterpret_cast<uint32_t*>(&word), FUTEX_WAKE_PRIVATE, waiters, nullptr, nullptr, 0);
}

static_assert(sizeof(std::atomic<uint32_t>) == sizeof(uint32_t) && std::atomic<uint32_t>::is_always_lock_free,
              "a futex word must be a plain 32-bit integer");

// 0 for normal scheduling, else the SCHED_FIFO (or SCHED_RR) priority.
int callerFifoPriority() {
  int policy = SCHED_OTHER;
  sched_param parameters{};
  // glibc answers from the thread's cached parameters once it has them, so
  // after the first run this makes no system call.
  if (pthread_getschedparam(pthread_self(), &policy, &parameters) != 0) return 0;
  policy &= ~SCHED_RESET_ON_FORK;
  return policy == SCHED_FIFO || policy == SCHED_RR ? parameters.sched_priority : 0;
}

}  // namespace

size_t activeProcessorCount() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) == 0) return std::max(CPU_COUNT(&set), 1);
  const long online = sysconf(_SC_NPROCESSORS_ONLN);
  return online > 0 ? static_cast<size_t>(online) : 1;
}

// One per worker, each on its own cache line: the caller's write to one
// worker's wake word must not pull the line from under the others.
struct alignas(64) ParallelFor::Worker {
  // Bumped by the caller for each run that needs this worker, and at stop.
  std::atomic<uint32_t> wake{0};
  ParallelFor* pool = nullptr;
  size_t lane = 0;
  pthread_t handle{};
  std::string name;
};

ParallelFor::ParallelFor(std::string name, size_t laneCount)
    : name_(std::move(name)),
      workerCount_(std::max<size_t>(laneCount, 1) - 1),
      // New threads inherit the scheduling of the thread that creates them.
      workerFifoPriority_(callerFifoPriority()) {
  workers_ = std::make_unique<Worker[]>(workerCount_);
  for (size_t index = 0; index < workerCount_; ++index) {
    Worker& worker = workers_[index];
    worker.pool = this;
    worker.lane = index + 1;
    worker.name = name_ + "." + std::to_string(worker.lane);
    const int32_t result = createJoinableThread(&worker.handle, &ParallelFor::threadEntry, &worker);
    if (result != 0) {
      stopWorkers(index);
      throw std::system_error(result > 0 ? result : EINVAL, std::generic_category(), "ParallelFor: thread creation");
    }
  }
}

ParallelFor::~ParallelFor() { stopWorkers(workerCount_); }

void ParallelFor::stopWorkers(size_t started) {
  stopping_.store(true, std::memory_order_release);
  for (size_t index = 0; index < started; ++index) {
    workers_[index].wake.fetch_add(1, std::memory_order_release);
    futexWake(workers_[index].wake, 1);
  }
  for (size_t index = 0; index < started; ++index) pthread_join(workers_[index].handle, nullptr);
}

void ParallelFor::runErased(size_t count, BodyRef body) {
  if (count == 0) return;
  std::lock_guard lock(runMutex_);
  const size_t lanes = std::min(count, laneCount());
  if (lanes > 1) matchCallerScheduling();

  jobCount_ = count;
  jobLanes_ = lanes;
  jobBody_ = body;
  pendingWorkers_.store(static_cast<uint32_t>(lanes - 1), std::memory_order_relaxed);
  for (size_t lane = 1; lane < lanes; ++lane) {
    Worker& worker = workers_[lane - 1];
    worker.wake.fetch_add(1, std::memory_order_release);
    futexWake(worker.wake, 1);
  }

  runLane(0);

  for (uint32_t pending = pendingWorkers_.load(std::memory_order_acquire); pending != 0;
       pending = pendingWorkers_.load(std::memory_order_acquire)) {
    futexWait(pendingWorkers_, pending);
  }
}

void ParallelFor::runLane(size_t lane) const noexcept {
  for (size_t index = lane; index < jobCount_; index += jobLanes_) jobBody_.invoke(jobBody_.target, index);
}

void ParallelFor::matchCallerScheduling() {
  const int priority = callerFifoPriority();
  if (priority == workerFifoPriority_) return;
  // Remembered even when refused: a refusal is reported once per change, not
  // once per run.
  workerFifoPriority_ = priority;
  for (size_t index = 0; index < workerCount_; ++index) {
    // Every worker is refused for the same reason (the caller's privilege),
    // so the first refusal stands for all and is the only line logged.
    if (!applyFifoPriority(workers_[index].handle, priority, name_.c_str()) && priority > 0) return;
  }
}

void* ParallelFor::threadEntry(void* worker) {
  Worker& self = *static_cast<Worker*>(worker);
  self.pool->workerLoop(self);
  return nullptr;
}

void ParallelFor::workerLoop(Worker& worker) {
  setCurrentThreadName(worker.name.c_str());
  uint32_t seen = 0;
  for (;;) {
    uint32_t wake = worker.wake.load(std::memory_order_acquire);
    while (wake == seen) {
      futexWait(worker.wake, seen);
      wake = worker.wake.load(std::memory_order_acquire);
    }
    seen = wake;
    if (stopping_.load(std::memory_order_acquire)) return;
    runLane(worker.lane);
    // Release: the caller reads what this lane wrote once the count is 0.
    if (pendingWorkers_.fetch_sub(1, std::memory_order_acq_rel) == 1) futexWake(pendingWorkers_, 1);
  }
}

}  // namespace ardvex::native
