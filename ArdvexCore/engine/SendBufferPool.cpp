/*
 * Hands out reference-counted byte buffers from a preallocated set, with the heap as a fallback.
 * makeUnfilled() pops a free slot or allocates one, and the handle it returns owns the first
 * reference. share() adds references and reset() drops them; the last drop sends the slot to
 * release() or deletes it, depending on its pool pointer.
 */
#include "ArdvexCore/engine/SendBufferPool.h"

#include <algorithm>
#include <cstring>
#include <mutex>
#include <new>

namespace ardvex::engine {
namespace {

SendBufferSlot* newSlot(size_t capacity, SendBufferPool* pool) {
  // Header and bytes share one block, since bytes() starts right behind the header. deleteSlot()
  // must pass the same alignment when it frees the block.
  void* memory = ::operator new(sizeof(SendBufferSlot) + capacity, std::align_val_t(alignof(SendBufferSlot)));
  auto* slot = new (memory) SendBufferSlot();
  slot->capacity = capacity;
  slot->pool = pool;
  return slot;
}

void deleteSlot(SendBufferSlot* slot) noexcept {
  slot->~SendBufferSlot();
  ::operator delete(static_cast<void*>(slot), std::align_val_t(alignof(SendBufferSlot)));
}

}  // namespace

PreparedDatagram& PreparedDatagram::operator=(PreparedDatagram&& other) noexcept {
  if (this != &other) {
    reset();
    slot_ = other.slot_;
    other.slot_ = nullptr;
  }
  return *this;
}

PreparedDatagram PreparedDatagram::share() const noexcept {
  if (!slot_) return PreparedDatagram();
  // Relaxed is enough: this handle already holds a reference, so the count cannot reach zero
  // meanwhile.
  slot_->references.fetch_add(1, std::memory_order_relaxed);
  return PreparedDatagram(slot_);
}

void PreparedDatagram::reset() noexcept {
  SendBufferSlot* slot = slot_;
  // Cleared first, so a second reset() or the destructor finds nothing to drop.
  slot_ = nullptr;
  // fetch_sub returns the count before the drop, so 1 marks the last handle. Acquire-release
  // ordering makes the other holders' earlier accesses finish before the slot is reused or freed.
  if (!slot || slot->references.fetch_sub(1, std::memory_order_acq_rel) != 1) return;
  if (slot->pool) {
    slot->pool->release(slot);
  } else {
    deleteSlot(slot);
  }
}

SendBufferPool::SendBufferPool(int64_t count, int64_t slotCapacity) : slotCapacity_(std::max<int64_t>(slotCapacity, 0)) {
  const auto n = static_cast<size_t>(std::max<int64_t>(count, 0));
  allocatedSlots_.reserve(n);
  for (size_t i = 0; i < n; ++i) allocatedSlots_.push_back(newSlot(static_cast<size_t>(slotCapacity_), this));
  available_ = allocatedSlots_;
  slotCount_.store(static_cast<int64_t>(n), std::memory_order_relaxed);
}

void SendBufferPool::reserve(int64_t count) {
  std::lock_guard growth(growthLock_);
  const auto wanted = static_cast<size_t>(std::max<int64_t>(count, 0));
  // Reading the list without lock_ is fine here, because changing it also takes growthLock_.
  const size_t have = allocatedSlots_.size();
  if (wanted <= have) return;
  // Everything is allocated here, before the short lock: under it the
  // lists are only copied into storage already reserved and swapped.
  std::vector<SendBufferSlot*> allocated;
  std::vector<SendBufferSlot*> available;
  allocated.reserve(wanted);
  available.reserve(wanted);
  allocated.assign(allocatedSlots_.begin(), allocatedSlots_.end());
  try {
    while (allocated.size() < wanted) allocated.push_back(newSlot(static_cast<size_t>(slotCapacity_), this));
  } catch (const std::bad_alloc&) {
    // Only the new slots are deleted; those before index have still belong to the pool and may be
    // in use.
    for (size_t i = have; i < allocated.size(); ++i) deleteSlot(allocated[i]);
    throw;
  }
  {
    std::lock_guard guard(lock_);
    // Copied only under the lock, as slots come and go until then. Growing from 8 slots with 3
    // handed out to 12 gives 5 + 4 = 9 free, and the reserved 12 leaves room for those 3.
    available.assign(available_.begin(), available_.end());
    available.insert(available.end(), allocated.begin() + static_cast<std::ptrdiff_t>(have), allocated.end());
    available_.swap(available);
    allocatedSlots_.swap(allocated);
    slotCount_.store(static_cast<int64_t>(wanted), std::memory_order_relaxed);
  }
  // The old lists are freed here, after the lock.
}

SendBufferPool::~SendBufferPool() {
  for (SendBufferSlot* slot : allocatedSlots_) deleteSlot(slot);
}

PreparedDatagram SendBufferPool::makeDatagram(std::span<const uint8_t> bytes) {
  PreparedDatagram datagram = makeUnfilled(bytes.size());
  if (!bytes.empty()) std::memcpy(datagram.writableBytes().data(), bytes.data(), bytes.size());
  return datagram;
}

PreparedDatagram SendBufferPool::makeUnfilled(size_t size) {
  SendBufferSlot* slot = nullptr;
  if (static_cast<int64_t>(size) <= slotCapacity_) {
    std::lock_guard guard(lock_);
    if (!available_.empty()) {
      slot = available_.back();
      available_.pop_back();
    }
  }
  if (!slot) {
    fallbackAllocations_.fetch_add(1, std::memory_order_relaxed);
    // The null pool makes the last reset() delete this slot, so it never enters the free list.
    slot = newSlot(size, nullptr);
  }
  slot->size = size;
  // No other thread can reach the slot yet, so a plain relaxed store starts the count.
  slot->references.store(1, std::memory_order_relaxed);
  return PreparedDatagram(slot);
}

int64_t SendBufferPool::availableCount() const {
  std::lock_guard guard(lock_);
  return static_cast<int64_t>(available_.size());
}

void SendBufferPool::release(SendBufferSlot* slot) noexcept {
  std::lock_guard guard(lock_);
  // Never grows past the reserved size: every slot was in it once.
  available_.push_back(slot);
}

}  // namespace ardvex::engine
