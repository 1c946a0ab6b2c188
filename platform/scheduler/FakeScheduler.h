#pragma once

#include <cstdint>
#include <map>
#include <memory>

#include "platform/scheduler/Scheduler.h"

namespace ardvex::platform {

// Time that moves only when a test says so. advance() fires every due timer
// in deadline order (equal deadlines in creation order), each at its own
// deadline, repeating ones as often as they fall due.
class FakeScheduler final : public Scheduler {
 public:
  FakeScheduler();
  ~FakeScheduler() override;

  Clock::time_point now() const override { return now_; }
  std::time_t wallClockNow() const override;
  // The wall clock set, plus the time advanced since, to the millisecond.
  int64_t wallClockMilliseconds() const override;
  std::unique_ptr<Timer> repeating(std::chrono::milliseconds period, std::function<void()> callback) override;
  std::unique_ptr<Timer> singleShot(std::chrono::milliseconds delay, std::function<void()> callback) override;

  void advance(std::chrono::milliseconds by);
  void setWallClock(std::time_t when) { wall_ = when; }
  size_t activeTimers() const { return timers_.size(); }

 private:
  struct Entry {
    Clock::time_point deadline;
    std::chrono::milliseconds period{0};  // 0: single shot
    std::function<void()> callback;
  };
  class Handle;

  Clock::time_point now_;
  std::time_t wall_ = 0;
  Clock::time_point wallBase_;
  uint64_t nextID_ = 1;
  std::map<uint64_t, Entry> timers_;
  std::shared_ptr<FakeScheduler*> self_;  // handles outliving the scheduler see null
};

}  // namespace ardvex::platform
