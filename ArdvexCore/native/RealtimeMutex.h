#pragma once

#include <pthread.h>

namespace ardvex::native {

// A mutex with priority inheritance (PTHREAD_PRIO_INHERIT): while a realtime
// thread waits for it, the holder runs at the waiter's priority, so a
// control thread holding the bridge lock, the decode lock or the send-buffer
// pool cannot be preempted by mid-priority work and stall the audio.
// Rejected: std::mutex, which has no protocol attribute and so lets that
// inversion happen.
//
// Meets the standard Lockable requirements (lock, try_lock, unlock), so it
// works with std::lock_guard, std::unique_lock and std::scoped_lock. Not
// recursive. Realtime threads should only tryLock it; the holder keeps it
// for short, non-blocking sections.
class RealtimeMutex {
 public:
  RealtimeMutex();
  ~RealtimeMutex();
  RealtimeMutex(const RealtimeMutex&) = delete;
  RealtimeMutex& operator=(const RealtimeMutex&) = delete;

  void lock();
  // True when the mutex was free and is now held by the caller; never waits.
  bool tryLock();
  void unlock();

  // The spelling std::unique_lock and std::try_lock call.
  bool try_lock() { return tryLock(); }

  // False when the system refused the priority-inheritance protocol and the
  // mutex fell back to a plain one.
  bool inheritsPriority() const { return inheritsPriority_; }

 private:
  pthread_mutex_t mutex_;
  bool inheritsPriority_ = false;
};

}  // namespace ardvex::native
