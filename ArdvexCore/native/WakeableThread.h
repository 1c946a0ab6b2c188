#pragma once

#include <pthread.h>
#include <semaphore.h>

#include <atomic>
#include <functional>
#include <optional>
#include <string>

namespace ardvex::native {

// One joinable thread of ordinary scheduling that runs a routine each time
// it is woken: the work a realtime thread needs done and must not do itself
// (anything that allocates), done at once instead of at the next tick.
// wake() is a semaphore post behind a flag: it never blocks and never
// allocates, and wakes that come while the routine runs make it run once
// more afterwards, not once each.
//
// start and stop are called by the owner, never concurrently with each
// other; wake may be called from any thread at any time, realtime threads
// included. The routine runs only on the thread, one call at a time.
class WakeableThread final {
 public:
  using Work = std::function<void()>;

  // Stores the arguments and creates the semaphore; starts nothing. Throws
  // std::system_error when the semaphore cannot be created.
  WakeableThread(std::string name, Work work);
  // Stops the thread first if its owner has not.
  ~WakeableThread();

  WakeableThread(const WakeableThread&) = delete;
  WakeableThread& operator=(const WakeableThread&) = delete;

  // Starts the thread (named with the kernel short form of the name); does
  // nothing when already running. A wake left from an earlier run is
  // dropped. Throws std::system_error, with nothing left running, when the
  // thread cannot be created. Called on the owner's thread.
  void start();
  // Joins the thread; a routine in progress finishes first, and none runs
  // after stop returns. Does nothing when not running. Called on the
  // owner's thread, never from the routine.
  void stop();
  // Runs the routine soon, on the thread; does nothing when not running.
  // Called on any thread.
  void wake() noexcept;

  bool isRunning() const noexcept { return running_.load(std::memory_order_acquire); }
  const std::string& name() const noexcept { return name_; }

 private:
  static void* threadEntry(void* self);
  void run();

  const std::string name_;
  const Work work_;
  sem_t semaphore_{};
  std::atomic<bool> running_{false};
  std::atomic<bool> stopping_{false};
  // Set by wake until the thread takes it: one post for any number of wakes.
  std::atomic<bool> pending_{false};
  std::optional<pthread_t> handle_;
};

}  // namespace ardvex::native
