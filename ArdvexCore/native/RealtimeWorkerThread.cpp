/*
 * Runs a work routine on its own thread, woken either by a semaphore with a timeout or by epoll on
 * a descriptor. start() prepares the wait objects and creates the thread, whose run() sets its
 * name and scheduling and then enters one of the two loops. stop() raises shouldStop_, signals
 * whichever object the loop waits on, joins, and only then closes the descriptors the loop was
 * using. The loops test the flag both before waiting and after waking, so a stop signal does not
 * lead to another call of the work routine.
 */
#include "ArdvexCore/native/RealtimeWorkerThread.h"

#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cassert>
#include <cerrno>
#include <ctime>
#include <system_error>

#include "ArdvexCore/native/RealtimeThreadPolicy.h"
#include "ArdvexCore/native/ThreadShims.h"

namespace ardvex::native {
namespace {

constexpr uint64_t kNanosPerSecond = 1000000000;

thread_local RealtimeWorkerThread* currentWorker = nullptr;
// epoll user data that marks the stop event; the wait descriptor carries 0.
constexpr uint64_t kStopEventTag = 1;

[[noreturn]] void throwSystemError(int error, const char* what) {
  throw std::system_error(error, std::generic_category(), what);
}

// The absolute CLOCK_MONOTONIC time `periodNs` from now.
timespec monotonicDeadline(uint64_t periodNs) {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  timespec deadline{};
  // tv_nsec must stay below one second or the wait is rejected, so the excess is carried:
  // 900000000 ns now plus a period of 200000000 ns gives one more second and 100000000 ns.
  const uint64_t nanos = static_cast<uint64_t>(now.tv_nsec) + periodNs % kNanosPerSecond;
  deadline.tv_sec = now.tv_sec + static_cast<time_t>(periodNs / kNanosPerSecond + nanos / kNanosPerSecond);
  deadline.tv_nsec = static_cast<long>(nanos % kNanosPerSecond);
  return deadline;
}

}  // namespace

RealtimeWorkerThread::RealtimeWorkerThread(std::string name, uint64_t backstopPeriodNs, uint32_t frameCount,
                                           int32_t waitFileDescriptor, Work work)
    : name_(std::move(name)),
      backstopPeriodNs_(backstopPeriodNs),
      frameCount_(frameCount),
      work_(std::move(work)),
      waitFileDescriptor_(waitFileDescriptor) {
  if (sem_init(&semaphore_, 0, 0) != 0) throwSystemError(errno, "RealtimeWorkerThread: sem_init");
}

RealtimeWorkerThread::~RealtimeWorkerThread() {
  // Owners stop their worker first; stopping here instead of failing keeps a
  // forgotten stop from leaving a thread that calls into freed memory.
  stop();
  sem_destroy(&semaphore_);
}

void RealtimeWorkerThread::start() {
  if (isRunning_.load(std::memory_order_acquire)) return;
  // Comes before isRunning_ is set, because wake() posts only while that flag is true; a signal
  // sent once it is up is kept for the first pass.
  while (sem_trywait(&semaphore_) == 0) {
  }
  // Cleared before the thread exists; a flag left from an earlier stop would end the new loop at
  // once.
  shouldStop_.store(false, std::memory_order_release);
  isRunning_.store(true, std::memory_order_release);

  if (waitFileDescriptor_ >= 0) {
    epollFD_ = epoll_create1(EPOLL_CLOEXEC);
    // Saved right away, as the eventfd call below may overwrite errno.
    const int epollError = errno;
    stopEventFD_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    const int eventError = errno;
    if (epollFD_ < 0 || stopEventFD_ < 0) {
      closeDescriptors();
      isRunning_.store(false, std::memory_order_release);
      throwSystemError(epollFD_ < 0 ? epollError : eventError, "RealtimeWorkerThread: epoll or stop event");
    }
    epoll_event readable{};
    readable.events = EPOLLIN;  // level-triggered: what work leaves wakes the loop again
    readable.data.u64 = 0;
    epoll_event stopEvent{};
    stopEvent.events = EPOLLIN;
    stopEvent.data.u64 = kStopEventTag;
    if (epoll_ctl(epollFD_, EPOLL_CTL_ADD, waitFileDescriptor_, &readable) != 0 ||
        epoll_ctl(epollFD_, EPOLL_CTL_ADD, stopEventFD_, &stopEvent) != 0) {
      // Read before closeDescriptors(), whose close calls may change errno.
      const int error = errno;
      closeDescriptors();
      isRunning_.store(false, std::memory_order_release);
      throwSystemError(error, "RealtimeWorkerThread: epoll_ctl");
    }
  }

  pthread_t handle{};
  const int32_t result = createJoinableThread(&handle, &RealtimeWorkerThread::threadEntry, this);
  if (result != 0) {
    closeDescriptors();
    isRunning_.store(false, std::memory_order_release);
    throwSystemError(result > 0 ? result : EINVAL, "RealtimeWorkerThread: thread creation");
  }
  threadHandle_ = handle;
}

void RealtimeWorkerThread::stop() {
  if (!isRunning_.load(std::memory_order_acquire)) return;
  // Set before the signal, so that the loop finds the flag raised when it wakes.
  shouldStop_.store(true, std::memory_order_release);
  if (waitFileDescriptor_ >= 0) {
    const uint64_t one = 1;
    (void)!write(stopEventFD_, &one, sizeof one);
  } else {
    sem_post(&semaphore_);
  }
  if (threadHandle_) {
    const bool onWorker = pthread_equal(*threadHandle_, pthread_self()) != 0;
    assert(!onWorker && "RealtimeWorkerThread::stop called on its own worker thread");
    if (onWorker) {
      // The loop sees shouldStop before its next wait and leaves on its own.
      pthread_detach(*threadHandle_);
    } else {
      // The join must precede closeDescriptors(): until the thread ends it may still be waiting on
      // the epoll descriptor.
      pthread_join(*threadHandle_, nullptr);
    }
    threadHandle_.reset();
  }
  isRunning_.store(false, std::memory_order_release);
  closeDescriptors();
}

void RealtimeWorkerThread::wake() {
  if (isRunning_.load(std::memory_order_acquire)) sem_post(&semaphore_);
}

void RealtimeWorkerThread::setBackstopPeriod(uint64_t periodNs) {
  // A wait already in progress keeps its old deadline. The minimum of 1 avoids storing a zero
  // period.
  backstopPeriodNs_.store(std::max<uint64_t>(periodNs, 1), std::memory_order_relaxed);
}

void RealtimeWorkerThread::closeDescriptors() {
  if (epollFD_ >= 0) close(epollFD_);
  if (stopEventFD_ >= 0) close(stopEventFD_);
  // Back to -1 so that a second call closes nothing; the numbers may by then belong to other open
  // files.
  epollFD_ = -1;
  stopEventFD_ = -1;
}

void* RealtimeWorkerThread::threadEntry(void* worker) {
  static_cast<RealtimeWorkerThread*>(worker)->run();
  return nullptr;
}

RealtimeWorkerThread* RealtimeWorkerThread::current() noexcept { return currentWorker; }

uint64_t RealtimeWorkerThread::monotonicNanos() noexcept {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<uint64_t>(now.tv_sec) * kNanosPerSecond + static_cast<uint64_t>(now.tv_nsec);
}

void RealtimeWorkerThread::run() {
  currentWorker = this;
  setCurrentThreadName(name_.c_str());
  // The result is ignored on purpose: when refused, the loop still runs under normal scheduling.
  applyRealtimeThreadPolicy(frameCount_, name_.c_str());
  if (waitFileDescriptor_ >= 0) {
    runDescriptorLoop();
  } else {
    runSemaphoreLoop();
  }
}

void RealtimeWorkerThread::runSemaphoreLoop() {
  // The semaphore counts, so three wake() calls made during one pass lead to three further passes
  // without waiting. The work routine therefore has to accept a call that finds nothing left to
  // do.
  while (!shouldStop_.load(std::memory_order_acquire)) {
    // A signal, a timeout and an interrupted wait are alike: each pass runs
    // the work routine once.
    const timespec deadline = nextWaitDeadlineNanos_ != 0
                                  ? timespec{static_cast<time_t>(nextWaitDeadlineNanos_ / kNanosPerSecond),
                                             static_cast<long>(nextWaitDeadlineNanos_ % kNanosPerSecond)}
                                  : monotonicDeadline(backstopPeriodNs_.load(std::memory_order_relaxed));
    // Cleared before work_() runs, so a deadline the routine sets during this pass survives for
    // the next wait, and one it does not renew falls back to the backstop period.
    nextWaitDeadlineNanos_ = 0;
    (void)sem_clockwait(&semaphore_, CLOCK_MONOTONIC, &deadline);
    if (shouldStop_.load(std::memory_order_acquire)) return;
    work_();
  }
}

void RealtimeWorkerThread::runDescriptorLoop() {
  while (!shouldStop_.load(std::memory_order_acquire)) {
    epoll_event event{};
    const int count = epoll_wait(epollFD_, &event, 1, -1);
    // Only one event is fetched per wait, and it may be the work descriptor's even though the stop
    // event is ready too; testing the flag first keeps the work routine from running then.
    if (shouldStop_.load(std::memory_order_acquire)) return;
    if (count < 0) {
      if (errno == EINTR) continue;
      return;  // ends quietly; stop still joins and cleans up
    }
    if (count == 0) continue;
    if (event.data.u64 == kStopEventTag) return;
    // epoll reports errors and hang-ups even when only EPOLLIN was asked for, so the routine is
    // also called for those. Whatever condition it leaves in place makes the next epoll_wait
    // return at once.
    work_();
  }
}

}  // namespace ardvex::native
