#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>

namespace ardvex::platform::testing {

// Generous: only a hung queue ever reaches it.
inline constexpr std::chrono::seconds kWaitLimit{20};

// A one-way gate: wait() blocks until open() has been called.
class Gate {
 public:
  void open() {
    std::lock_guard lock(mutex_);
    open_ = true;
    signal_.notify_all();
  }
  // False when the limit passed first.
  bool wait() {
    std::unique_lock lock(mutex_);
    return signal_.wait_for(lock, kWaitLimit, [this] { return open_; });
  }
  bool isOpen() {
    std::lock_guard lock(mutex_);
    return open_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable signal_;
  bool open_ = false;
};

// Counts events and lets a test wait until a number has been reached.
class Counter {
 public:
  void increment() {
    std::lock_guard lock(mutex_);
    ++count_;
    signal_.notify_all();
  }
  bool waitFor(int atLeast) {
    std::unique_lock lock(mutex_);
    return signal_.wait_for(lock, kWaitLimit, [&] { return count_ >= atLeast; });
  }
  int value() {
    std::lock_guard lock(mutex_);
    return count_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable signal_;
  int count_ = 0;
};

}  // namespace ardvex::platform::testing
