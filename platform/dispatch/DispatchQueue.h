#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>

namespace ardvex::platform {

// A serial queue: one thread runs the submitted closures one at a time, in
// submission order, plus delayed closures ordered by their steady-clock
// deadline (equal deadlines keep submission order). A delayed closure joins
// the back of the run order when its deadline has passed, so it never
// overtakes work that was already waiting to run.
//
// Every method may be called from any thread, including the queue's own.
// Closures must not let exceptions escape from async work (that ends the
// process, as from any thread function); sync carries them to its caller.
//
// Destruction, deterministically:
//   - the queue stops accepting work: async/asyncAfter/asyncAt called after
//     destruction has begun (for instance by a closure that is still being
//     drained) drop their closure;
//   - delayed work whose closure has not yet joined the run order is dropped,
//     whether or not its deadline has passed, and its closures are released
//     on the destroying thread;
//   - work already in the run order (async work, due delayed work, pending
//     sync calls) still runs, in order;
//   - the destructor then joins the thread.
// Destroying the queue from a closure running on it cannot join its own
// thread. In that case the destructor detaches the thread instead: the
// closure that destroyed the queue finishes, the run order drains exactly as
// above, and the thread ends on its own; the destructor returns at once. The
// queue's shared state outlives the object for that, so the thread never
// touches freed memory, but closures that still reference the destroyed
// owner must hold it weakly (see WeakOwner.h).
class DispatchQueue {
 public:
  using Clock = std::chrono::steady_clock;
  using Work = std::function<void()>;

  // Starts the queue's thread, which names itself with the kernel short form
  // of `label` (ThreadName.h). Throws std::system_error if no thread can be
  // created.
  explicit DispatchQueue(std::string label);
  ~DispatchQueue();

  DispatchQueue(const DispatchQueue&) = delete;
  DispatchQueue& operator=(const DispatchQueue&) = delete;

  // The full label given at construction (the kernel sees the short form).
  const std::string& label() const noexcept { return label_; }

  // True when called on this queue's thread.
  bool isCurrent() const noexcept;

  // Queues `work` at the back of the run order.
  void async(Work work);
  // Runs `work` once `delay` has passed on the steady clock; a negative or
  // zero delay behaves like async.
  void asyncAfter(std::chrono::nanoseconds delay, Work work);
  void asyncAt(Clock::time_point deadline, Work work);

  // Runs `work` on the queue and returns its result. Called on the queue's
  // own thread it runs inline at once (so a closure may call a method that
  // itself syncs onto the queue); from any other thread it waits until the
  // queue has run it, and an exception it throws is rethrown here.
  // As with any serial queue, two queues that sync onto each other from
  // their own closures deadlock. Calling sync from another thread on a queue
  // whose destruction has begun is a caller mistake: it throws
  // std::logic_error without running `work`.
  template <class F>
  std::invoke_result_t<F&> sync(F&& work) {
    using Result = std::invoke_result_t<F&>;
    static_assert(!std::is_reference_v<Result>, "sync hands back values: return a copy, not a reference");
    if (isCurrent()) return work();
    if constexpr (std::is_void_v<Result>) {
      syncFromOtherThread([&work] { work(); });
    } else {
      std::optional<Result> result;
      syncFromOtherThread([&work, &result] { result.emplace(work()); });
      return std::move(*result);
    }
  }

 private:
  struct State;
  static void runLoop(const std::shared_ptr<State>& state, const std::string& label);
  void syncFromOtherThread(const Work& work);

  std::string label_;
  std::shared_ptr<State> state_;
};

}  // namespace ardvex::platform
