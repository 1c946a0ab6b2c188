#pragma once

#include <chrono>
#include <optional>

namespace ardvex::app {

// The pause an unlock must wait after wrong PINs: after n failures in a
// row, 2^(n-1) s from the last one, at most 60 s. A correct PIN resets it.
// Times come from the caller's monotonic clock.
class UnlockBackoff {
 public:
  using TimePoint = std::chrono::steady_clock::time_point;

  static constexpr std::chrono::seconds kLongestPause{60};

  void recordFailure(TimePoint at);
  void reset() { failures_ = 0; }

  // Whole seconds still to wait at `now` (rounded up), or nothing when an
  // attempt may be made.
  std::optional<int64_t> secondsToWait(TimePoint now) const;
  int failures() const { return failures_; }

 private:
  int failures_ = 0;
  TimePoint lastFailure_{};
};

}  // namespace ardvex::app
