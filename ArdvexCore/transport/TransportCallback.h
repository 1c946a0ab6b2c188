#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <utility>

namespace ardvex::transport {

template <class Signature>
class TransportCallback;

// One of the transport's owner-installed closures. The owner may set,
// replace or clear it at any time, from any thread, while the transport's
// threads fire it. Firing copies the current closure's reference under a
// short lock (a reference-count increment: no allocation, no system call)
// and calls it with no lock held, so a closure may itself replace the
// callback or call back into the transport.
//
// A replaced closure is destroyed by whichever thread drops the last
// reference: the setter, or a thread that was firing it at that moment.
template <class Result, class... Args>
class TransportCallback<Result(Args...)> {
 public:
  using Function = std::function<Result(Args...)>;

  TransportCallback() = default;
  TransportCallback(const TransportCallback&) = delete;
  TransportCallback& operator=(const TransportCallback&) = delete;

  // Installs `function` (an empty function clears the callback).
  TransportCallback& operator=(Function function) {
    set(std::move(function));
    return *this;
  }
  void set(Function function) {
    std::shared_ptr<const Function> replacement;
    if (function) replacement = std::make_shared<const Function>(std::move(function));
    {
      std::lock_guard guard(lock_);
      current_.swap(replacement);
    }
    // The previous closure, if nothing is firing it, dies here, unlocked.
  }
  void clear() { set(Function()); }

  bool isSet() const {
    std::lock_guard guard(lock_);
    return current_ != nullptr;
  }

  // Calls the installed closure; false when none is installed.
  template <class... CallArgs>
  bool operator()(CallArgs&&... args) const {
    std::shared_ptr<const Function> function;
    {
      std::lock_guard guard(lock_);
      function = current_;
    }
    if (!function) return false;
    (*function)(std::forward<CallArgs>(args)...);
    return true;
  }

 private:
  mutable std::mutex lock_;
  std::shared_ptr<const Function> current_;
};

}  // namespace ardvex::transport
