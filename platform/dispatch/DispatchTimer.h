#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>

#include "platform/dispatch/DispatchQueue.h"

namespace ardvex::platform {

// A repeating timer whose handler runs on one DispatchQueue, like any other
// closure of that queue (so it never runs concurrently with the queue's
// other work). It starts unscheduled.
//
// Deadlines are absolute on the steady clock: tick n is due at
// start + initialDelay + n × interval, so a slow handler does not make the
// timer drift. Ticks missed because the queue was busy are coalesced into
// one; the next deadline is the first one still in the future.
//
// The queue must outlive the timer. Handlers that reach an owner object
// should hold it weakly (WeakOwner.h): cancel from another thread does not
// wait for a handler that is already running.
class DispatchTimer {
 public:
  using Handler = std::function<void()>;

  DispatchTimer(DispatchQueue& queue, Handler handler);
  // Cancels (see cancel).
  ~DispatchTimer();

  DispatchTimer(const DispatchTimer&) = delete;
  DispatchTimer& operator=(const DispatchTimer&) = delete;

  // Arms the timer: the first tick after `initialDelay` (zero or negative:
  // as soon as the queue gets to it), then one every `interval`; an interval
  // of zero or less fires once. Calling it again replaces the previous
  // schedule entirely (a tick of the old schedule never runs afterwards,
  // with the same guarantee as cancel). May be called from any thread,
  // including from the handler.
  void schedule(std::chrono::nanoseconds initialDelay, std::chrono::nanoseconds interval);

  // Disarms the timer until the next schedule. Called on the queue's own
  // thread (for instance from the handler), the handler never runs again
  // once cancel returns. Called from another thread, a handler that is
  // already running finishes, and none starts afterwards.
  void cancel();

  // True between schedule and cancel, and for a one-shot timer until its tick
  // has started.
  bool isScheduled() const;

 private:
  struct State;
  // Called on the timer's queue.
  static void tick(const std::weak_ptr<State>& weakState, uint64_t generation);

  std::shared_ptr<State> state_;
};

}  // namespace ardvex::platform
