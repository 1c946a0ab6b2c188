#include "AllocationCounter.h"

#include <atomic>
#include <cerrno>
#include <cstddef>
#include <cstdlib>
#include <new>

// Where allocations are seen. A plain build replaces malloc and its kin
// (below) and forwards them to glibc's own entry points; a build under
// AddressSanitizer or ThreadSanitizer must leave malloc to the sanitizer and
// listens through its hooks instead. Either way operator new goes through
// malloc, so each allocation is counted exactly once.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define ARDVEX_ALLOCATION_HOOKS_FROM_SANITIZER 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define ARDVEX_ALLOCATION_HOOKS_FROM_SANITIZER 1
#endif
#endif

namespace ardvex::test {
namespace {

// Plain integers only: these run inside malloc, where nothing may allocate,
// and thread_local objects with constructors would.
thread_local int activeScopes = 0;
thread_local uint64_t scopeAllocations = 0;
thread_local uint64_t scopeFrees = 0;
thread_local int markedSlot = -1;
thread_local uint64_t markedToken = 0;

// One slot per live counter, shared by the threads marked for it. The token
// tells a slot's current owner from an earlier one, so a thread still
// marked for a destroyed counter counts nowhere.
struct Slot {
  std::atomic<uint64_t> token{0};
  std::atomic<uint64_t> allocations{0};
  std::atomic<uint64_t> frees{0};
};
constexpr int kSlotCount = 64;
Slot gSlots[kSlotCount];
std::atomic<uint64_t> gNextToken{1};

Slot* markedSlotOfThisThread() {
  if (markedSlot < 0) return nullptr;
  Slot& slot = gSlots[markedSlot];
  return slot.token.load(std::memory_order_acquire) == markedToken ? &slot : nullptr;
}

void noteAllocation() {
  if (activeScopes > 0) {
    ++scopeAllocations;
  } else if (Slot* slot = markedSlotOfThisThread()) {
    slot->allocations.fetch_add(1, std::memory_order_relaxed);
  }
}

void noteFree() {
  if (activeScopes > 0) {
    ++scopeFrees;
  } else if (Slot* slot = markedSlotOfThisThread()) {
    slot->frees.fetch_add(1, std::memory_order_relaxed);
  }
}

}  // namespace

AllocationCounter::AllocationCounter(Watch watch)
    : watchesOwnThread_(watch == kThisThread),
      start_(scopeAllocations),
      freeStart_(scopeFrees),
      slot_(-1),
      token_(gNextToken.fetch_add(1)) {
  if (watchesOwnThread_) ++activeScopes;
  for (int i = 0; i < kSlotCount; ++i) {
    uint64_t expected = 0;
    if (gSlots[i].token.compare_exchange_strong(expected, token_, std::memory_order_acq_rel)) {
      gSlots[i].allocations.store(0, std::memory_order_relaxed);
      gSlots[i].frees.store(0, std::memory_order_relaxed);
      slot_ = i;
      break;
    }
  }
}

AllocationCounter::~AllocationCounter() {
  if (watchesOwnThread_) --activeScopes;
  if (slot_ >= 0) gSlots[slot_].token.store(0, std::memory_order_release);
}

uint64_t AllocationCounter::count() const {
  const uint64_t marked = slot_ >= 0 ? gSlots[slot_].allocations.load(std::memory_order_relaxed) : 0;
  return (watchesOwnThread_ ? scopeAllocations - start_ : 0) + marked;
}

uint64_t AllocationCounter::freeCount() const {
  const uint64_t marked = slot_ >= 0 ? gSlots[slot_].frees.load(std::memory_order_relaxed) : 0;
  return (watchesOwnThread_ ? scopeFrees - freeStart_ : 0) + marked;
}

void AllocationCounter::reset() {
  start_ = scopeAllocations;
  freeStart_ = scopeFrees;
  if (slot_ >= 0) {
    gSlots[slot_].allocations.store(0, std::memory_order_relaxed);
    gSlots[slot_].frees.store(0, std::memory_order_relaxed);
  }
}

void AllocationCounter::markCurrentThread() {
  if (slot_ < 0) return;
  markedSlot = slot_;
  markedToken = token_;
}

void AllocationCounter::unmarkCurrentThread() {
  markedSlot = -1;
  markedToken = 0;
}

}  // namespace ardvex::test

namespace {

void* allocateForNew(std::size_t size, std::size_t alignment) {
  if (size == 0) size = 1;
  void* p = alignment > alignof(std::max_align_t)
                ? std::aligned_alloc(alignment, (size + alignment - 1) / alignment * alignment)
                : std::malloc(size);
  if (!p) throw std::bad_alloc();
  return p;
}

}  // namespace

#if defined(ARDVEX_ALLOCATION_HOOKS_FROM_SANITIZER)

extern "C" int __sanitizer_install_malloc_and_free_hooks(void (*mallocHook)(const volatile void*, std::size_t),
                                                         void (*freeHook)(const volatile void*));

namespace {

void onSanitizerMalloc(const volatile void*, std::size_t) { ardvex::test::noteAllocation(); }
void onSanitizerFree(const volatile void*) { ardvex::test::noteFree(); }

[[maybe_unused]] const int gHooksInstalled =
    __sanitizer_install_malloc_and_free_hooks(onSanitizerMalloc, onSanitizerFree);

}  // namespace

#if defined(__SANITIZE_THREAD__)
// ThreadSanitizer (GCC 12's runtime) runs no malloc hook for aligned
// allocations, though it runs the free hook when they are freed. So the
// three aligned entry points are wrapped here and handed on to the
// sanitizer's own implementations, which it exports under these names.
extern "C" {
void* __interceptor_aligned_alloc(std::size_t alignment, std::size_t size);
void* __interceptor_memalign(std::size_t alignment, std::size_t size);
int __interceptor_posix_memalign(void** out, std::size_t alignment, std::size_t size);

void* aligned_alloc(std::size_t alignment, std::size_t size) {
  ardvex::test::noteAllocation();
  return __interceptor_aligned_alloc(alignment, size);
}

void* memalign(std::size_t alignment, std::size_t size) {
  ardvex::test::noteAllocation();
  return __interceptor_memalign(alignment, size);
}

int posix_memalign(void** out, std::size_t alignment, std::size_t size) {
  ardvex::test::noteAllocation();
  return __interceptor_posix_memalign(out, alignment, size);
}
}  // extern "C"
#endif

#else

// glibc's own allocator entry points, which its public malloc family wraps.
extern "C" {
void* __libc_malloc(std::size_t size);
void* __libc_calloc(std::size_t count, std::size_t size);
void* __libc_realloc(void* p, std::size_t size);
void __libc_free(void* p);
void* __libc_memalign(std::size_t alignment, std::size_t size);

void* malloc(std::size_t size) {
  ardvex::test::noteAllocation();
  return __libc_malloc(size);
}

void* calloc(std::size_t count, std::size_t size) {
  ardvex::test::noteAllocation();
  return __libc_calloc(count, size);
}

void* realloc(void* p, std::size_t size) {
  ardvex::test::noteAllocation();
  return __libc_realloc(p, size);
}

void free(void* p) {
  if (p == nullptr) return;
  ardvex::test::noteFree();
  __libc_free(p);
}

void* aligned_alloc(std::size_t alignment, std::size_t size) {
  ardvex::test::noteAllocation();
  return __libc_memalign(alignment, size);
}

void* memalign(std::size_t alignment, std::size_t size) {
  ardvex::test::noteAllocation();
  return __libc_memalign(alignment, size);
}

int posix_memalign(void** out, std::size_t alignment, std::size_t size) {
  if (alignment < sizeof(void*) || (alignment & (alignment - 1)) != 0) return EINVAL;
  ardvex::test::noteAllocation();
  void* p = __libc_memalign(alignment, size);
  if (p == nullptr) return ENOMEM;
  *out = p;
  return 0;
}
}  // extern "C"

#endif

void* operator new(std::size_t size) { return allocateForNew(size, 0); }
void* operator new[](std::size_t size) { return allocateForNew(size, 0); }
void* operator new(std::size_t size, std::align_val_t a) { return allocateForNew(size, static_cast<std::size_t>(a)); }
void* operator new[](std::size_t size, std::align_val_t a) {
  return allocateForNew(size, static_cast<std::size_t>(a));
}
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
  try {
    return allocateForNew(size, 0);
  } catch (...) {
    return nullptr;
  }
}
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept {
  try {
    return allocateForNew(size, 0);
  } catch (...) {
    return nullptr;
  }
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }
void operator delete(void* p, std::align_val_t) noexcept { std::free(p); }
void operator delete[](void* p, std::align_val_t) noexcept { std::free(p); }
void operator delete(void* p, std::size_t, std::align_val_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t, std::align_val_t) noexcept { std::free(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { std::free(p); }
