#pragma once

// A clock of the test's own for a private PipeWire graph: a pw_stream with
// PW_STREAM_FLAG_DRIVER whose cycles a realtime thread of its own starts at
// absolute CLOCK_MONOTONIC deadlines, rate x (1 + ppm / 1e6) frames a
// second, so that two servers on one machine run as two computers' sound
// cards would, a set number of ppm apart.
//
// It drives the nodes of its node.group (give the test's devices the same
// group) by a priority.driver above theirs, and every node linked to them.
// Each cycle it fills the graph's clock as a sound card's driver would:
// nsec the cycle's deadline, position the frames before it, duration the
// graph's quantum, rate_diff 1 + ppm / 1e6, next_nsec the next deadline.
// Deadlines are computed from the start and the frames counted, never by
// adding periods, so the rate holds over any length of run whatever the
// wake-up latency.
//
// Threads: the client's pw_thread_loop (set-up), its data thread (the
// process callback, which fills the clock), and the timer thread (SCHED_FIFO
// where permitted), which sleeps to each deadline and triggers the cycle.
// They share the cycle being started through a sequence lock and counters
// through atomics; the timer thread triggers each cycle holding the
// client loop's lock (the data loop's queue of invokes takes one writer at
// a time, and the loop thread writes to it under that lock).

#include <pipewire/pipewire.h>
#include <pipewire/stream.h>

#include <atomic>
#include <cstdint>
#include <semaphore>
#include <string>
#include <thread>

namespace ardvex::test {

struct TestGraphDriverOptions {
  // The server's socket (an absolute path), or empty for the environment's.
  std::string remote;
  std::string nodeName = "ardvex-test-driver";
  // The node.group it drives; the devices it should drive carry it too.
  std::string group = "ardvex-test-clock";
  // Parts per million off the nominal rate (positive: faster). At most
  // +-10000.
  double ppm = 0;
  uint32_t rate = 48000;
  // Above the null devices' and the server's dummy driver's.
  int priorityDriver = 100000;
};

class TestGraphDriver {
 public:
  explicit TestGraphDriver(TestGraphDriverOptions options);
  ~TestGraphDriver();
  TestGraphDriver(const TestGraphDriver&) = delete;
  TestGraphDriver& operator=(const TestGraphDriver&) = delete;

  // Empty when it connected and its stream is set up; else why not.
  const std::string& problem() const { return problem_; }
  const TestGraphDriverOptions& options() const { return options_; }
  // Waits, up to `seconds`, until the stream drives and has started
  // `cycles` cycles.
  bool waitDriving(uint64_t cycles, int seconds);
  // Cycles started, and those started more than a whole period after their
  // deadline (the timer thread woke too late to keep time).
  uint64_t cycles() const { return cycles_.load(std::memory_order_relaxed); }
  uint64_t lateCycles() const { return lateCycles_.load(std::memory_order_relaxed); }
  // Triggers the graph did not answer within 100 ms: its first ones (time
  // starts with its first cycle) or a stall (the clock runs on).
  uint64_t unansweredCycles() const { return unanswered_.load(std::memory_order_relaxed); }
  // Cycles passed over because the timer thread woke more than two
  // periods late: the graph never ran them.
  uint64_t skippedCycles() const { return skipped_.load(std::memory_order_relaxed); }
  // Whether the timer thread runs under SCHED_FIFO.
  bool realtime() const { return realtime_.load(std::memory_order_relaxed); }
  // The graph's quantum as the driver last read it.
  uint32_t quantum() const { return quantum_.load(std::memory_order_relaxed); }

 private:
  struct Cycle {
    uint64_t nsec = 0;
    uint64_t position = 0;
    uint64_t duration = 0;
    uint64_t nextNsec = 0;
  };
  static void onIoChanged(void* data, uint32_t id, void* area, uint32_t size);
  static void onProcess(void* data);
  void fillClock();
  void tick();
  void publish(const Cycle& cycle);
  Cycle published() const;

  TestGraphDriverOptions options_;
  std::string problem_;
  pw_thread_loop* loop_ = nullptr;
  pw_context* context_ = nullptr;
  pw_core* core_ = nullptr;
  pw_stream* stream_ = nullptr;
  spa_hook listener_{};
  std::atomic<spa_io_position*> position_{nullptr};
  // The cycle the timer thread starts, read by the data thread: a sequence
  // lock (odd while written) over relaxed atomics.
  std::atomic<uint64_t> sequence_{0};
  std::atomic<uint64_t> cycleNsec_{0};
  std::atomic<uint64_t> cyclePosition_{0};
  std::atomic<uint64_t> cycleDuration_{0};
  std::atomic<uint64_t> cycleNextNsec_{0};
  std::atomic<uint32_t> quantum_{1024};
  uint64_t lastWrittenDuration_ = 0;  // the data thread's alone
  std::atomic<uint64_t> cycles_{0};
  std::atomic<uint64_t> lateCycles_{0};
  std::atomic<uint64_t> unanswered_{0};
  std::atomic<uint64_t> skipped_{0};
  std::atomic<bool> realtime_{false};
  std::atomic<bool> stop_{false};
  // Given by the data thread once it filled the clock: the timer thread
  // then knows the cycle's duration, and with it the next deadline.
  std::counting_semaphore<1 << 20> filled_{0};
  std::thread timer_;
};

}  // namespace ardvex::test
