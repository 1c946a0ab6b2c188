#pragma once

#include <chrono>
#include <cstdint>
#include <ctime>
#include <functional>
#include <memory>

namespace ardvex::platform {

// Timers and clocks of the GUI thread, so tests step time instead of
// sleeping. Timers fire on the thread that owns the scheduler; a timer stops
// when its handle is destroyed, and its callback never runs after that. A
// callback may destroy its own timer's handle (a debounce or a ramp that
// ends itself); it must not touch the handle afterwards.
class Scheduler {
 public:
  using Clock = std::chrono::steady_clock;

  class Timer {
   public:
    virtual ~Timer() = default;
  };

  virtual ~Scheduler() = default;

  virtual Clock::time_point now() const = 0;
  // The wall clock, for time stamps in names and log lines.
  virtual std::time_t wallClockNow() const = 0;
  // The wall clock in milliseconds since 1970, for times a peer compares
  // with its own (handshake issue times).
  virtual int64_t wallClockMilliseconds() const { return int64_t(wallClockNow()) * 1000; }

  virtual std::unique_ptr<Timer> repeating(std::chrono::milliseconds period, std::function<void()> callback) = 0;
  virtual std::unique_ptr<Timer> singleShot(std::chrono::milliseconds delay, std::function<void()> callback) = 0;
};

}  // namespace ardvex::platform
