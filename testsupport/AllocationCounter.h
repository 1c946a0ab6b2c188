#pragma once

#include <cstdint>

namespace ardvex::test {

// Counts calls of the global operator new (every form) on the current thread
// while an instance is alive; direct malloc calls are not seen.
// The replacement operator new lives in AllocationCounter.cpp and affects the
// whole test program, but counts only inside such a scope, so other tests in
// the program are not disturbed. Scopes nest.
class AllocationCounter {
 public:
  AllocationCounter();
  ~AllocationCounter();
  AllocationCounter(const AllocationCounter&) = delete;
  AllocationCounter& operator=(const AllocationCounter&) = delete;

  // Allocations on this thread since this scope began.
  uint64_t count() const;

 private:
  uint64_t start_;
};

}  // namespace ardvex::test

// Earlier spelling, kept for tests that already use it. Prefer
// ardvex::test::AllocationCounter: a nested `testing` namespace hides
// GoogleTest's inside ardvex::wire.
namespace ardvex::wire::testing {
using ardvex::test::AllocationCounter;
}  // namespace ardvex::wire::testing
