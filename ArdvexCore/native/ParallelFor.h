#pragma once

#include <pthread.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <type_traits>
#include <utility>

namespace ardvex::native {

// CPUs the calling thread may run on (sched_getaffinity), at least 1: a
// container or a pinned process counts only what it was given, not every
// CPU of the machine.
size_t activeProcessorCount();

// A fixed pool that runs one body over the indices 0 … count − 1 and returns
// when every index is done, for the engine's per-channel Opus encode and
// decode. The calling thread runs lane 0 itself and laneCount − 1 worker
// threads run the others; with L = min(laneCount, count) lanes in use, lane
// k takes the indices k, k + L, k + 2L, … in that order.
//
// Workers take the scheduling of the calling thread: SCHED_FIFO at its
// priority when it has one (with RealtimeWorkerThread's fallback: the
// RLIMIT_RTPRIO ceiling, else normal scheduling, one counted line per
// change), normal scheduling otherwise. The change is made by the caller
// when a run finds the caller's priority different from the last one seen,
// so a pool serving one thread pays for it once.
//
// A run allocates nothing and makes no system call beyond waking the
// workers it needs (a futex wake each) and waiting for them; the body is
// used by reference, never copied. It is called concurrently on several
// threads, each index exactly once, and must touch only what belongs to its
// index; it must not throw (the process terminates) and must not take a
// lock the caller holds (the engine's bridge lock among them) nor call run
// on the same pool: the caller is blocked in run until every lane is done. Everything the bodies wrote is
// visible to the caller when run returns.
//
// Runs are serialised: a second thread calling run waits for the first to
// finish. Give each realtime caller its own pool so that it never waits on
// another. The destructor stops and joins the workers; it must not overlap
// a run.
class ParallelFor final {
 public:
  // Starts laneCount − 1 workers (max(laneCount, 1) lanes), named `name`
  // followed by "." and the lane. Throws std::system_error, with no worker
  // left running, when a thread cannot be created.
  // Called on the owner's thread.
  explicit ParallelFor(std::string name, size_t laneCount = activeProcessorCount());
  ~ParallelFor();

  ParallelFor(const ParallelFor&) = delete;
  ParallelFor& operator=(const ParallelFor&) = delete;

  // Calls body(index) for every index below `count` (see above). Does
  // nothing for a count of 0; runs on the caller alone for one index or one
  // lane.
  template <typename Body>
  void run(size_t count, Body&& body) {
    using Target = std::remove_reference_t<Body>;
    runErased(count, BodyRef{const_cast<void*>(static_cast<const void*>(std::addressof(body))),
                             [](void* target, size_t index) noexcept { (*static_cast<Target*>(target))(index); }});
  }

  size_t laneCount() const noexcept { return workerCount_ + 1; }
  const std::string& name() const noexcept { return name_; }

 private:
  // The body without its type: an object and a function that calls it.
  struct BodyRef {
    void* target = nullptr;
    void (*invoke)(void* target, size_t index) noexcept = nullptr;
  };

  struct Worker;

  void runErased(size_t count, BodyRef body);
  void runLane(size_t lane) const noexcept;
  void matchCallerScheduling();
  void stopWorkers(size_t started);
  static void* threadEntry(void* worker);
  void workerLoop(Worker& worker);

  const std::string name_;
  size_t workerCount_ = 0;
  std::unique_ptr<Worker[]> workers_;

  std::mutex runMutex_;
  // The job of the current run: written by the caller before it wakes the
  // workers (release on each worker's wake word), read by them after.
  size_t jobCount_ = 0;
  size_t jobLanes_ = 0;
  BodyRef jobBody_;
  // Workers of the current run still busy; the last one to finish wakes the
  // caller.
  std::atomic<uint32_t> pendingWorkers_{0};
  std::atomic<bool> stopping_{false};
  // The caller scheduling last given to the workers (0: normal scheduling),
  // at first the creating thread's, which they inherit. Read and written
  // under runMutex_ only.
  int workerFifoPriority_ = 0;
};

}  // namespace ardvex::native
