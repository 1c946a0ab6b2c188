#include "platform/dispatch/DispatchTimer.h"

#include <algorithm>
#include <cstdint>
#include <mutex>

namespace ardvex::platform {

struct DispatchTimer::State {
  State(DispatchQueue& q, Handler h) : queue(q), handler(std::move(h)) {}

  DispatchQueue& queue;
  const Handler handler;

  mutable std::mutex mutex;
  // Bumped by every schedule and cancel; a queued tick carries the value it
  // was armed with and does nothing once that is stale. Rejected: removing
  // stale ticks from the queue, which would need cancellable queue entries;
  // a stale tick is a no-op that leaves the queue by its own deadline.
  uint64_t generation = 0;
  bool scheduled = false;
  std::chrono::nanoseconds interval{0};
  DispatchQueue::Clock::time_point deadline;
};

DispatchTimer::DispatchTimer(DispatchQueue& queue, Handler handler)
    : state_(std::make_shared<State>(queue, std::move(handler))) {}

DispatchTimer::~DispatchTimer() { cancel(); }

// Queued ticks hold the state weakly so that the ticks of a destroyed timer
// do nothing.
void DispatchTimer::tick(const std::weak_ptr<State>& weakState, uint64_t generation) {
  const std::shared_ptr<State> state = weakState.lock();
  if (!state) return;
  {
    std::lock_guard lock(state->mutex);
    if (state->generation != generation) return;
    if (state->interval <= std::chrono::nanoseconds::zero()) state->scheduled = false;
  }
  state->handler();

  DispatchQueue::Clock::time_point next;
  {
    std::lock_guard lock(state->mutex);
    if (state->generation != generation || state->interval <= std::chrono::nanoseconds::zero()) return;
    next = state->deadline + state->interval;
    const auto now = DispatchQueue::Clock::now();
    if (next <= now) {
      const auto missed = (now - next) / state->interval + 1;
      next += missed * state->interval;
    }
    state->deadline = next;
  }
  state->queue.asyncAt(next, [weakState, generation] { tick(weakState, generation); });
}

void DispatchTimer::schedule(std::chrono::nanoseconds initialDelay, std::chrono::nanoseconds interval) {
  uint64_t generation = 0;
  DispatchQueue::Clock::time_point deadline;
  {
    std::lock_guard lock(state_->mutex);
    generation = ++state_->generation;
    state_->scheduled = true;
    state_->interval = interval;
    deadline = DispatchQueue::Clock::now() + std::max(initialDelay, std::chrono::nanoseconds::zero());
    state_->deadline = deadline;
  }
  std::weak_ptr<State> weakState = state_;
  state_->queue.asyncAt(deadline, [weakState, generation] { tick(weakState, generation); });
}

void DispatchTimer::cancel() {
  std::lock_guard lock(state_->mutex);
  ++state_->generation;
  state_->scheduled = false;
}

bool DispatchTimer::isScheduled() const {
  std::lock_guard lock(state_->mutex);
  return state_->scheduled;
}

}  // namespace ardvex::platform
