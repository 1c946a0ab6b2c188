#pragma once

#include <map>
#include <string>

namespace ardvex::app {

// Lets the report of an unauthenticated refusal through at most once per
// reason per second: a stranger's flood of forged datagrams must not flood
// the session log. GUI thread.
class RefusalLogThrottle {
 public:
  static constexpr double kPeriodSeconds = 1.0;
  // True when `reason` was not let through in the second before `now`
  // (monotonic seconds); it is then let through at `now`.
  bool admit(const std::string& reason, double now) {
    auto [entry, inserted] = lastAdmitted_.try_emplace(reason, now);
    if (inserted) return true;
    if (now - entry->second < kPeriodSeconds) return false;
    entry->second = now;
    return true;
  }

 private:
  std::map<std::string, double> lastAdmitted_;
};

}  // namespace ardvex::app
