/*
 * Puts counting wrappers around malloc and realloc under OpenSSL, for the whole process, while
 * each thread reads its own count.
 */
#include "platform/crypto/CryptoAllocationProbe.h"

#include <atomic>
#include <cstdlib>

#include <openssl/crypto.h>

namespace ardvex::platform {
namespace {

// One counter per thread, so increments need no lock and other threads' work stays out.
thread_local uint64_t allocations = 0;
std::atomic<bool> active{false};

void* countingMalloc(size_t size, const char*, int) {
  // Counted before the call, so failed attempts count too.
  ++allocations;
  return std::malloc(size);
}
void* countingRealloc(void* p, size_t size, const char*, int) {
  ++allocations;
  return std::realloc(p, size);
}
void plainFree(void* p, const char*, int) { std::free(p); }

}  // namespace

bool CryptoAllocationProbe::install() {
  // A repeated install succeeds without asking OpenSSL again, which refuses new functions once it
  // has allocated.
  if (active.load()) return true;
  if (CRYPTO_set_mem_functions(countingMalloc, countingRealloc, plainFree) != 1) return false;
  active.store(true);
  return true;
}

bool CryptoAllocationProbe::installed() { return active.load(); }

uint64_t CryptoAllocationProbe::threadAllocations() { return allocations; }

}  // namespace ardvex::platform
