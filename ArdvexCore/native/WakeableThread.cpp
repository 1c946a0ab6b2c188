/*
 * Runs a stored routine on its own thread, which sleeps on a semaphore between runs. Both wake and
 * stop post that semaphore, and the loop tells them apart by the stop flag. The pending flag folds
 * repeated wakes into one post.
 */
#include "ArdvexCore/native/WakeableThread.h"

#include <cassert>
#include <cerrno>
#include <system_error>

#include "ArdvexCore/native/ThreadShims.h"

namespace ardvex::native {

WakeableThread::WakeableThread(std::string name, Work work) : name_(std::move(name)), work_(std::move(work)) {
  if (sem_init(&semaphore_, 0, 0) != 0) throw std::system_error(errno, std::generic_category(), "WakeableThread");
}

WakeableThread::~WakeableThread() {
  stop();
  sem_destroy(&semaphore_);
}

void WakeableThread::start() {
  if (running_.load(std::memory_order_acquire)) return;
  // A wake and a stop may both have posted while the loop took only one post before ending. The
  // leftover would run the routine without a wake.
  while (sem_trywait(&semaphore_) == 0) {
  }
  pending_.store(false, std::memory_order_relaxed);
  stopping_.store(false, std::memory_order_release);
  running_.store(true, std::memory_order_release);
  pthread_t handle{};
  const int32_t result = createJoinableThread(&handle, &WakeableThread::threadEntry, this);
  if (result != 0) {
    running_.store(false, std::memory_order_release);
    throw std::system_error(result > 0 ? result : EINVAL, std::generic_category(), "WakeableThread: thread creation");
  }
  handle_ = handle;
}

void WakeableThread::stop() {
  if (!running_.load(std::memory_order_acquire)) return;
  // Set before the post: a thread woken without seeing the flag would run the routine and wait
  // again, and the join would never return.
  stopping_.store(true, std::memory_order_release);
  sem_post(&semaphore_);
  if (handle_) {
    const bool onThread = pthread_equal(*handle_, pthread_self()) != 0;
    assert(!onThread && "WakeableThread::stop called from its own routine");
    if (onThread) {
      // The loop sees the stop flag before its next wait and ends on its own.
      pthread_detach(*handle_);
    } else {
      pthread_join(*handle_, nullptr);
    }
    handle_.reset();
  }
  running_.store(false, std::memory_order_release);
}

void WakeableThread::wake() noexcept {
  if (!running_.load(std::memory_order_acquire)) return;
  // Only the exchange that returns false posts, so three wakes before the thread clears the flag
  // give one run.
  if (!pending_.exchange(true, std::memory_order_acq_rel)) sem_post(&semaphore_);
}

void* WakeableThread::threadEntry(void* self) {
  static_cast<WakeableThread*>(self)->run();
  return nullptr;
}

void WakeableThread::run() {
  setCurrentThreadName(name_.c_str());
  for (;;) {
    // A signal can interrupt the wait; without the retry the routine could run with no post taken.
    while (sem_wait(&semaphore_) != 0 && errno == EINTR) {
    }
    if (stopping_.load(std::memory_order_acquire)) return;
    // Taken before the routine: a wake during it runs it once more.
    pending_.store(false, std::memory_order_release);
    work_();
  }
}

}  // namespace ardvex::native
