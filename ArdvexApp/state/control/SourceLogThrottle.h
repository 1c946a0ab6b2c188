#pragma once

#include <algorithm>
#include <cstddef>
#include <deque>
#include <limits>
#include <string>

namespace ardvex::app {

// Lets a report about one source through at most once per reason every
// kPeriodSeconds, and at most kPerSecond reports a second in all: a row
// under attack leaves a line naming each source, while a flood from many
// (spoofed) sources cannot flood the session log. Remembers the last
// kSources source and reason pairs. GUI thread.
class SourceLogThrottle {
 public:
  static constexpr double kPeriodSeconds = 10.0;
  static constexpr size_t kSources = 64;
  static constexpr int kPerSecond = 4;

  // True when a report of `reason` about `source` may go out at `now`
  // (monotonic seconds); it then counts as made.
  bool admit(const std::string& source, const std::string& reason, double now) {
    const std::string key = reason + '\n' + source;
    auto entry = std::find_if(recent_.begin(), recent_.end(), [&](const Entry& e) { return e.key == key; });
    if (entry != recent_.end() && now - entry->at < kPeriodSeconds) return false;
    if (now - secondStartedAt_ >= 1.0) {
      secondStartedAt_ = now;
      inSecond_ = 0;
    }
    if (inSecond_ >= kPerSecond) return false;
    ++inSecond_;
    if (entry != recent_.end()) recent_.erase(entry);
    if (recent_.size() >= kSources) recent_.pop_front();
    recent_.push_back({key, now});
    return true;
  }

 private:
  struct Entry {
    std::string key;
    double at = 0;
  };
  std::deque<Entry> recent_;  // least recently admitted first
  double secondStartedAt_ = -std::numeric_limits<double>::infinity();
  int inSecond_ = 0;
};

}  // namespace ardvex::app
