#pragma once

#include <functional>
#include <vector>

namespace ardvex::platform {

// Stands in for logind in tests: sleep() and wake() reach every handler
// given to watch(), at once and on the calling thread, as PrepareForSleep
// reaches a SleepWatcher's owner on its own thread.
class FakeSleepWatcher {
 public:
  void watch(std::function<void(bool goingToSleep)> onChange) { handlers_.push_back(std::move(onChange)); }
  void sleep() { deliver(true); }
  void wake() { deliver(false); }

 private:
  void deliver(bool goingToSleep) {
    for (const auto& handler : handlers_) handler(goingToSleep);
  }
  std::vector<std::function<void(bool)>> handlers_;
};

}  // namespace ardvex::platform
