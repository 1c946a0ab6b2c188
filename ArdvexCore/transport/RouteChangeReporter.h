#pragma once

#include <array>
#include <cstddef>
#include <mutex>

#include "ArdvexCore/policies/BridgeRoute.h"
#include "ArdvexCore/transport/TransportCallback.h"

namespace ardvex::transport {

// Reports the transport's overall route to its owner once per change and in
// the order of the changes, although the queue, the receive thread and the
// owner's thread all recompute it, without holding a lock across the
// callback.
//
// The route is recomputed and compared under this reporter's lock, so two
// threads can never report their results in the opposite order to the state
// changes they saw. Delivery is serialised: a thread that finds another one
// delivering leaves its change in a small pending ring and returns; the
// delivering thread passes it on right after its own. A change may
// therefore reach the owner on another transport thread than the one that
// caused it. The ring holds 16 changes; if a slow callback lets more pile
// up, the newest overwrites the last pending one (the owner still ends up
// with the current route).
//
// Lock order: this reporter's lock may be held while the compute function
// takes the transport's receive-state lock, never the other way round.
class RouteChangeReporter {
 public:
  explicit RouteChangeReporter(TransportCallback<void(BridgeRoute)>& callback) : callback_(callback) {}

  RouteChangeReporter(const RouteChangeReporter&) = delete;
  RouteChangeReporter& operator=(const RouteChangeReporter&) = delete;

  // Recomputes the route with `compute` and reports it when it differs from
  // the last reported one. Called on any transport thread.
  template <class Compute>
  void reportIfChanged(Compute&& compute) {
    std::unique_lock lock(lock_);
    const BridgeRoute route = compute();
    if (route == lastReported_) return;
    enqueueLocked(route);
    deliver(lock);
  }

  // Stores and reports `route` even when it is unchanged (start and stop).
  void reportUnconditionally(BridgeRoute route) {
    std::unique_lock lock(lock_);
    enqueueLocked(route);
    deliver(lock);
  }

  BridgeRoute lastReported() const {
    std::lock_guard guard(lock_);
    return lastReported_;
  }

 private:
  static constexpr size_t kPendingCapacity = 16;

  void enqueueLocked(BridgeRoute route) {
    lastReported_ = route;
    if (pendingCount_ == kPendingCapacity) {
      pending_[(pendingHead_ + pendingCount_ - 1) % kPendingCapacity] = route;
      return;
    }
    pending_[(pendingHead_ + pendingCount_) % kPendingCapacity] = route;
    ++pendingCount_;
  }

  void deliver(std::unique_lock<std::mutex>& lock) {
    if (delivering_) return;
    delivering_ = true;
    while (pendingCount_ > 0) {
      const BridgeRoute route = pending_[pendingHead_];
      pendingHead_ = (pendingHead_ + 1) % kPendingCapacity;
      --pendingCount_;
      lock.unlock();
      try {
        callback_(route);
      } catch (...) {
        // An owner's closure that throws must not leave reports stuck.
        lock.lock();
        delivering_ = false;
        throw;
      }
      lock.lock();
    }
    delivering_ = false;
  }

  TransportCallback<void(BridgeRoute)>& callback_;
  mutable std::mutex lock_;
  BridgeRoute lastReported_ = BridgeRoute::disconnected;
  std::array<BridgeRoute, kPendingCapacity> pending_{};
  size_t pendingHead_ = 0;
  size_t pendingCount_ = 0;
  bool delivering_ = false;
};

}  // namespace ardvex::transport
