#pragma once

#include <cstdint>

namespace ardvex::platform {

// Counts the heap allocations OpenSSL makes on the calling thread, so tests
// and benchmarks can show that a realtime path allocates nothing inside the
// crypto library (C++ operator new is counted separately by the caller).
//
// install() must run before the process's first OpenSSL call: OpenSSL only
// accepts new allocation functions then. It returns false otherwise, and
// the count then stays 0. Diagnostic only; not for production paths.
class CryptoAllocationProbe {
 public:
  static bool install();
  static bool installed();
  // malloc and realloc calls OpenSSL made on this thread so far.
  static uint64_t threadAllocations();
};

}  // namespace ardvex::platform
