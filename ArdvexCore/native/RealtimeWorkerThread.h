#pragma once

#include <pthread.h>
#include <semaphore.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

namespace ardvex::native {

// One joinable thread that calls a work routine each time it is woken, under
// SCHED_FIFO where the system allows it (RealtimeThreadPolicy.h). Two ways
// of waiting, chosen by `waitFileDescriptor`:
//   - semaphore mode (negative descriptor): waits on a semaphore for at most
//     the backstop period, and calls the work routine after a wake() and
//     after every backstop period without one;
//   - descriptor mode: waits without a timeout in epoll for the descriptor to
//     be readable (level-triggered) and calls the work routine once per
//     readiness. An eventfd registered next to it is the stop event.
//
// The thread names itself with the kernel short form of `name`
// (platform/dispatch/ThreadName.h); name() keeps the full text.
//
// start, stop and setBackstopPeriod are called by the owner, never
// concurrently with each other; wake may be called from any thread at any
// time, realtime threads included. The work routine runs only on the worker
// thread, one call at a time; it is expected to drain what is readable, and
// to tolerate calls with nothing to do.
class RealtimeWorkerThread final {
 public:
  using Work = std::function<void()>;

  // Stores the arguments (the backstop period unchanged) and creates the
  // semaphore; starts nothing. `frameCount` is the scheduling period in
  // frames at 48000 Hz. Throws std::system_error when the semaphore cannot
  // be created.
  RealtimeWorkerThread(std::string name, uint64_t backstopPeriodNs, uint32_t frameCount, int32_t waitFileDescriptor,
                       Work work);
  // Stops the worker first if its owner has not (see stop), then releases
  // the semaphore.
  ~RealtimeWorkerThread();

  RealtimeWorkerThread(const RealtimeWorkerThread&) = delete;
  RealtimeWorkerThread& operator=(const RealtimeWorkerThread&) = delete;

  // Starts the thread; it is running its loop, or about to, when start
  // returns. Does nothing when already running. Discards wake() signals left
  // from an earlier run, so the first pass waits for a new signal or the
  // backstop. In descriptor mode it makes a fresh epoll set and stop event.
  // Throws std::system_error, with nothing left running or open, when epoll,
  // the stop event or the thread cannot be created.
  // Called on the owner's thread.
  void start();

  // Sets the stop flag, wakes the thread (the stop event in descriptor mode,
  // the semaphore otherwise), joins it and closes the epoll set. Returns once
  // the thread has ended, so a work routine in progress finishes first; the
  // work routine is never called after stop returns. Does nothing when not
  // running. A loop that ended on its own (an epoll error) is joined the
  // same way.
  // Called on the owner's thread, never on the worker thread itself (that
  // would wait for itself: it asserts, and without asserts it detaches the
  // thread instead of joining it).
  void stop();

  // Signals the semaphore when running, else does nothing. Never blocks and
  // never allocates. Meant for semaphore mode: in descriptor mode the signal
  // only accumulates until the next start discards it.
  // Called on any thread.
  void wake();

  // Stores max(periodNs, 1); the next semaphore wait uses it.
  // Called on the owner's thread.
  void setBackstopPeriod(uint64_t periodNs);

  // Semaphore mode: the next wait ends at `monotonicNanos` (CLOCK_MONOTONIC)
  // at the latest, in place of one backstop period from its start; a wake()
  // still ends it at once. For a work routine that knows when it next has
  // something to do (a release time, a device period), so that it wakes
  // then and not on every backstop period between. Holds for that one wait.
  // Called by the work routine, on the worker thread.
  void setNextWaitDeadline(uint64_t monotonicNanos) noexcept { nextWaitDeadlineNanos_ = monotonicNanos; }

  // The worker whose loop runs on the calling thread, or null: lets a work
  // routine that also runs elsewhere (a test calling it directly) set its
  // next wait only where it has one.
  static RealtimeWorkerThread* current() noexcept;

  // CLOCK_MONOTONIC now, in nanoseconds: the clock of setNextWaitDeadline.
  static uint64_t monotonicNanos() noexcept;

  const std::string& name() const noexcept { return name_; }
  uint64_t backstopPeriodNs() const noexcept { return backstopPeriodNs_.load(std::memory_order_relaxed); }
  uint32_t frameCount() const noexcept { return frameCount_; }
  int32_t waitFileDescriptor() const noexcept { return waitFileDescriptor_; }
  // Started and not yet stopped; stays true if the loop ended on its own.
  bool isRunning() const noexcept { return isRunning_.load(std::memory_order_acquire); }

 private:
  static void* threadEntry(void* worker);
  // Called on the worker thread.
  void run();
  void runSemaphoreLoop();
  void runDescriptorLoop();
  void closeDescriptors();

  const std::string name_;
  std::atomic<uint64_t> backstopPeriodNs_;
  const uint32_t frameCount_;
  const Work work_;
  const int32_t waitFileDescriptor_;
  // Descriptor mode while started, else -1. Only start and stop write them;
  // the worker reads them between the two.
  int32_t epollFD_ = -1;
  int32_t stopEventFD_ = -1;
  std::optional<pthread_t> threadHandle_;
  // Worker thread only: the next wait's end set by the work routine, or 0.
  uint64_t nextWaitDeadlineNanos_ = 0;
  sem_t semaphore_;
  std::atomic<bool> shouldStop_{false};
  std::atomic<bool> isRunning_{false};
};

}  // namespace ardvex::native
