#pragma once

#include <functional>
#include <memory>
#include <utility>

namespace ardvex::platform {

// Wraps `f` so that the closure holds `owner` weakly: each call locks the
// weak reference and calls f(*owner, args...) only while the owner is alive;
// once the owner is gone a call does nothing. Use it for every closure an
// object schedules on a queue or timer it outlives only by accident:
//
//   metricsTimer_ = std::make_unique<DispatchTimer>(
//       queue_, weakly(shared_from_this(), [](Transport& t) { t.publishMetrics(); }));
//   metricsTimer_->schedule(1s, 1s);
//
// The results of f are discarded; the wrapper returns void.
//
// The last-owner hazard: while f runs, the wrapper holds a strong reference.
// If every other owner lets go meanwhile, the owner's destructor runs on the
// queue thread when f returns. DispatchQueue survives being destroyed from
// its own thread (it detaches and drains, see DispatchQueue.h), and sync on
// the current queue runs inline, so a destructor that only tears down its own
// queues and timers is safe there. A destructor that waits for something
// else that may need this queue thread (joining a worker that syncs onto the
// queue, for instance) is not. Owners with such destructors give their users
// an explicit shutdown, called before the last external reference is
// dropped and never from the owner's queue: it cancels the owner's timers,
// makes its callbacks inert (a flag the closures check), stops its workers,
// and then drains the queue with queue.sync([] {}) so that no closure still
// holds a strong reference when the owner's owner lets go.
template <class T, class F>
auto weakly(const std::shared_ptr<T>& owner, F f) {
  return [weakOwner = std::weak_ptr<T>(owner), f = std::move(f)](auto&&... args) mutable -> void {
    if (const std::shared_ptr<T> strongOwner = weakOwner.lock()) {
      std::invoke(f, *strongOwner, std::forward<decltype(args)>(args)...);
    }
  };
}

}  // namespace ardvex::platform
