#pragma once

// How long the machine itself held a realtime thread, for a test's report:
// a thread of the highest SCHED_FIFO priority, pinned to one core the
// process may use, wakes every millisecond at an absolute CLOCK_MONOTONIC
// deadline and counts how late each wake-up came. Nothing of ours outranks
// it, so what it counts is the kernel's or, in a virtual machine, the
// host's: on the machine the links tests were tuned on, every virtual core
// at once stopped for 18 to 23 ms a few times a minute, and each time both
// programs' buffers saw a 20 ms late arrival.
//
// Threads: the watch's own (after a wake-up more than a period late it
// starts its deadlines over, so one stall counts once); `take` from any
// thread, through relaxed atomics.

#include <atomic>
#include <cstdint>
#include <thread>

namespace ardvex::test {

class MachineStallWatch {
 public:
  struct Figures {
    int64_t wakeups = 0;
    int64_t over2Ms = 0;
    int64_t over5Ms = 0;
    int64_t over10Ms = 0;
    double longestMs = 0;
    bool realtime = false;  // whether the thread got SCHED_FIFO
  };

  MachineStallWatch();
  ~MachineStallWatch();
  MachineStallWatch(const MachineStallWatch&) = delete;
  MachineStallWatch& operator=(const MachineStallWatch&) = delete;

  // What was counted since the last take (or the start), and counting anew.
  Figures take();

 private:
  void run();

  std::atomic<bool> stop_{false};
  std::atomic<bool> realtime_{false};
  std::atomic<int64_t> wakeups_{0};
  std::atomic<int64_t> over2_{0};
  std::atomic<int64_t> over5_{0};
  std::atomic<int64_t> over10_{0};
  std::atomic<int64_t> longestNanos_{0};
  std::thread thread_;
};

}  // namespace ardvex::test
