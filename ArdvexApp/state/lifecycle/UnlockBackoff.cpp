/*
 * Keeps a count of wrong attempts and the time of the last one, and works out from those two alone
 * how much of the pause is left at a given moment.
 */
#include "ArdvexApp/state/lifecycle/UnlockBackoff.h"

#include <algorithm>

namespace ardvex::app {

void UnlockBackoff::recordFailure(TimePoint at) {
  // The count stops growing once the pause is at its longest.
  if (failures_ < 16) ++failures_;
  lastFailure_ = at;
}

std::optional<int64_t> UnlockBackoff::secondsToWait(TimePoint now) const {
  if (failures_ == 0) return std::nullopt;
  // The early return keeps the shift count at 0 or more. Seven failures give 1 << 6 = 64 s, cut to
  // 60 s.
  const auto pause = std::min<std::chrono::milliseconds>(std::chrono::seconds(int64_t(1) << (failures_ - 1)),
                                                         kLongestPause);
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(lastFailure_ + pause - now);
  if (left <= std::chrono::milliseconds::zero()) return std::nullopt;
  return (left.count() + 999) / 1000;
}

}  // namespace ardvex::app
