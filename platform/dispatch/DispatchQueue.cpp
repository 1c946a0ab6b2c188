#include "platform/dispatch/DispatchQueue.h"

#include <algorithm>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <exception>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

#include "platform/dispatch/ThreadName.h"

namespace ardvex::platform {

struct DispatchQueue::State {
  struct Delayed {
    Clock::time_point deadline;
    uint64_t sequence;
    Work work;
  };
  // Heap order for std::push_heap: the earliest deadline, then the earliest
  // submission, on top.
  static bool later(const Delayed& a, const Delayed& b) {
    if (a.deadline != b.deadline) return a.deadline > b.deadline;
    return a.sequence > b.sequence;
  }

  std::mutex mutex;
  std::condition_variable wakeup;
  std::deque<Work> ready;
  std::vector<Delayed> delayed;
  uint64_t nextSequence = 0;
  bool closed = false;
  // Written once by the constructor, then touched only by the destructor;
  // the worker never reads it.
  std::thread thread;
};

namespace {

// Which queue's state the calling thread is running, for isCurrent. The
// state, not the DispatchQueue object, because a queue destroyed from its
// own thread keeps draining after the object is gone.
thread_local const void* tCurrentQueueState = nullptr;

}  // namespace

DispatchQueue::DispatchQueue(std::string label) : label_(std::move(label)), state_(std::make_shared<State>()) {
  state_->thread = std::thread([state = state_, label = label_] { runLoop(state, label); });
}

DispatchQueue::~DispatchQueue() {
  std::vector<State::Delayed> dropped;
  {
    std::lock_guard lock(state_->mutex);
    state_->closed = true;
    dropped.swap(state_->delayed);
  }
  state_->wakeup.notify_all();
  // Released outside the lock: a closure's captures may call back into a
  // queue as they die.
  dropped.clear();
  if (isCurrent()) {
    state_->thread.detach();
  } else {
    state_->thread.join();
  }
}

bool DispatchQueue::isCurrent() const noexcept { return tCurrentQueueState == state_.get(); }

void DispatchQueue::async(Work work) {
  {
    std::lock_guard lock(state_->mutex);
    if (state_->closed) return;  // `work` dies after the lock is released
    state_->ready.push_back(std::move(work));
  }
  state_->wakeup.notify_one();
}

void DispatchQueue::asyncAfter(std::chrono::nanoseconds delay, Work work) {
  if (delay <= std::chrono::nanoseconds::zero()) {
    async(std::move(work));
    return;
  }
  asyncAt(Clock::now() + delay, std::move(work));
}

void DispatchQueue::asyncAt(Clock::time_point deadline, Work work) {
  {
    std::lock_guard lock(state_->mutex);
    if (state_->closed) return;
    state_->delayed.push_back({deadline, state_->nextSequence++, std::move(work)});
    std::push_heap(state_->delayed.begin(), state_->delayed.end(), State::later);
  }
  state_->wakeup.notify_one();
}

void DispatchQueue::syncFromOtherThread(const Work& work) {
  std::mutex doneMutex;
  std::condition_variable doneSignal;
  bool done = false;
  std::exception_ptr error;
  {
    std::lock_guard lock(state_->mutex);
    if (state_->closed) throw std::logic_error("DispatchQueue::sync on a queue that is being destroyed: " + label_);
    state_->ready.push_back([&] {
      try {
        work();
      } catch (...) {
        error = std::current_exception();
      }
      // Notified under the lock: the waiter may return and destroy the
      // condition variable as soon as it sees `done`.
      std::lock_guard doneLock(doneMutex);
      done = true;
      doneSignal.notify_one();
    });
  }
  state_->wakeup.notify_one();
  std::unique_lock doneLock(doneMutex);
  doneSignal.wait(doneLock, [&] { return done; });
  if (error) std::rethrow_exception(error);
}

void DispatchQueue::runLoop(const std::shared_ptr<State>& state, const std::string& label) {
  setCurrentThreadName(label);
  tCurrentQueueState = state.get();
  std::unique_lock lock(state->mutex);
  while (true) {
    const auto now = Clock::now();
    while (!state->delayed.empty() && state->delayed.front().deadline <= now) {
      std::pop_heap(state->delayed.begin(), state->delayed.end(), State::later);
      state->ready.push_back(std::move(state->delayed.back().work));
      state->delayed.pop_back();
    }
    if (!state->ready.empty()) {
      Work work = std::move(state->ready.front());
      state->ready.pop_front();
      lock.unlock();
      work();
      // The closure, and whatever it captured, dies before the lock is taken
      // again; its captures may even own and destroy this queue.
      work = nullptr;
      lock.lock();
      continue;
    }
    if (state->closed) break;
    if (state->delayed.empty()) {
      state->wakeup.wait(lock);
    } else {
      // A copy: wait_until reads its deadline again after waking, when the
      // heap may have been reallocated by a submission.
      const Clock::time_point deadline = state->delayed.front().deadline;
      state->wakeup.wait_until(lock, deadline);
    }
  }
  tCurrentQueueState = nullptr;
}

}  // namespace ardvex::platform
