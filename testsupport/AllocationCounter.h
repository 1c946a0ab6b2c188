#pragma once

#include <cstdint>

namespace ardvex::test {

// Counts heap allocations (every form of the global operator new, and
// malloc, calloc, realloc, aligned_alloc, posix_memalign and memalign, which
// C libraries such as libopus call; realloc counts as one
// allocation) and frees on the threads it watches:
//   - unless made with kMarkedThreadsOnly, the thread that constructs it,
//     while it is alive (scopes nest: an inner scope's allocations count in
//     the outer one too);
//   - any thread that called markCurrentThread on it, until that thread
//     calls unmarkCurrentThread or the counter is destroyed. A test marks a
//     thread it does not own from a hook that runs there (a device's cycle
//     hook, a worker's first task).
// The replacements live in AllocationCounter.cpp and affect the whole test
// program, but count only for watched threads, so other tests in the
// program are not disturbed. In sanitizer builds the sanitizer owns malloc;
// the counter then listens through the sanitizer's allocation hooks.
// A thread is marked for one counter at a time; marking again moves it.
class AllocationCounter {
 public:
  // Which threads a new counter watches from the start.
  enum Watch {
    kThisThread,        // its own thread while it lives, and marked threads
    kMarkedThreadsOnly  // only marked threads: for counting a device or
                        // worker thread while the test thread goes on
  };

  explicit AllocationCounter(Watch watch = kThisThread);
  ~AllocationCounter();
  AllocationCounter(const AllocationCounter&) = delete;
  AllocationCounter& operator=(const AllocationCounter&) = delete;

  // Allocations since construction (or the last reset): those of this
  // scope's thread plus those of every marked thread.
  uint64_t count() const;
  // Frees counted the same way (free of a null pointer is not counted).
  uint64_t freeCount() const;
  // Starts both counts again from 0.
  void reset();

  // Watches the calling thread from now on. Any thread, any time; no
  // allocation.
  void markCurrentThread();
  // Stops watching the calling thread for whichever counter marked it.
  static void unmarkCurrentThread();

 private:
  bool watchesOwnThread_;
  uint64_t start_;
  uint64_t freeStart_;
  int slot_;
  uint64_t token_;
};

}  // namespace ardvex::test

// Earlier spelling, kept for tests that already use it. Prefer
// ardvex::test::AllocationCounter: a nested `testing` namespace hides
// GoogleTest's inside ardvex::wire.
namespace ardvex::wire::testing {
using ardvex::test::AllocationCounter;
}  // namespace ardvex::wire::testing
