/*
 * Gives code written against Scheduler real time: a steady clock for measuring intervals, the
 * system clock for time stamps, and timers that live as long as their handles.
 */
#pragma once

#include "platform/scheduler/Scheduler.h"

namespace ardvex::platform {

// QTimer form, precise timers on the calling thread's event loop.
class QtScheduler final : public Scheduler {
 public:
  Clock::time_point now() const override { return Clock::now(); }
  std::time_t wallClockNow() const override { return std::time(nullptr); }
  // Read from system_clock, because the steady clock's epoch is unspecified and means nothing to a
  // peer.
  int64_t wallClockMilliseconds() const override {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
  }
  std::unique_ptr<Timer> repeating(std::chrono::milliseconds period, std::function<void()> callback) override;
  std::unique_ptr<Timer> singleShot(std::chrono::milliseconds delay, std::function<void()> callback) override;
};

}  // namespace ardvex::platform
