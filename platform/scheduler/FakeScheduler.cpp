/*
 * Simulates time with a clock, now_, that advance() alone moves, and a map of pending timers keyed
 * by rising id. The handles given out carry an id and a weak link to the scheduler, so destroying
 * one erases its entry, or does nothing once the scheduler is gone.
 */
#include "platform/scheduler/FakeScheduler.h"

namespace ardvex::platform {

class FakeScheduler::Handle final : public Scheduler::Timer {
 public:
  Handle(std::weak_ptr<FakeScheduler*> owner, uint64_t id) : owner_(std::move(owner)), id_(id) {}
  ~Handle() override {
    // Erasing an id that is no longer in the map, as after a single shot has fired, does nothing.
    if (auto owner = owner_.lock(); owner && *owner) (*owner)->timers_.erase(id_);
  }

 private:
  std::weak_ptr<FakeScheduler*> owner_;
  uint64_t id_;
};

// wallBase_ copies now_, so now_ must stay declared before it.
FakeScheduler::FakeScheduler() : now_(Clock::time_point{} + std::chrono::hours(1)), wallBase_(now_) {
  self_ = std::make_shared<FakeScheduler*>(this);
}

FakeScheduler::~FakeScheduler() { *self_ = nullptr; }

// Drops the part of a second: 1999 ms advanced adds 1 here, but 1999 in wallClockMilliseconds().
std::time_t FakeScheduler::wallClockNow() const {
  return wall_ + std::chrono::duration_cast<std::chrono::seconds>(now_ - wallBase_).count();
}

int64_t FakeScheduler::wallClockMilliseconds() const {
  return int64_t(wall_) * 1000 + std::chrono::duration_cast<std::chrono::milliseconds>(now_ - wallBase_).count();
}

std::unique_ptr<Scheduler::Timer> FakeScheduler::repeating(std::chrono::milliseconds period,
                                                           std::function<void()> callback) {
  uint64_t id = nextID_++;
  timers_.emplace(id, Entry{now_ + period, period, std::move(callback)});
  return std::make_unique<Handle>(self_, id);
}

std::unique_ptr<Scheduler::Timer> FakeScheduler::singleShot(std::chrono::milliseconds delay,
                                                            std::function<void()> callback) {
  uint64_t id = nextID_++;
  timers_.emplace(id, Entry{now_ + delay, std::chrono::milliseconds(0), std::move(callback)});
  return std::make_unique<Handle>(self_, id);
}

void FakeScheduler::advance(std::chrono::milliseconds by) {
  const auto end = now_ + by;
  for (;;) {
    auto due = timers_.end();
    for (auto it = timers_.begin(); it != timers_.end(); ++it) {
      // The strict comparison lets the lowest id win a tie, as the map is walked in id order.
      if (it->second.deadline <= end && (due == timers_.end() || it->second.deadline < due->second.deadline)) due = it;
    }
    if (due == timers_.end()) break;
    // Set before the callback runs, so timers it creates count from this deadline and can still
    // fire within the same advance().
    now_ = due->second.deadline;
    // The callback may destroy its own handle or make new timers: run a copy.
    auto callback = due->second.callback;
    // The entry is settled before the callback, which may erase it; `due` must not be used after
    // that.
    if (due->second.period.count() > 0) {
      due->second.deadline += due->second.period;
    } else {
      timers_.erase(due);
    }
    callback();
  }
  now_ = end;
}

}  // namespace ardvex::platform
