/*
 * Frees objects that realtime readers may still hold, by watching one counter per reader slot. A
 * read section makes its counter odd on entry and even on exit. Retiring records the counters, and
 * collecting frees an entry once each counter recorded as odd has moved on.
 */
#include "ArdvexCore/engine/RealtimeReclaimer.h"

#include <cassert>
#include <utility>

namespace ardvex::engine {

RealtimeReclaimer::ReadSection::ReadSection(RealtimeReclaimer& reclaimer, size_t slot) noexcept
    : counter_(reclaimer.counters_[slot]) {
  assert(slot < kMaxReaders);
  [[maybe_unused]] const uint64_t before = counter_.fetch_add(1, std::memory_order_seq_cst);
  assert((before & 1) == 0 && "read sections on one slot must not nest");
}

RealtimeReclaimer::ReadSection::~ReadSection() { counter_.fetch_add(1, std::memory_order_release); }

RealtimeReclaimer::~RealtimeReclaimer() {
  std::vector<std::unique_ptr<Retired>> all;
  {
    std::lock_guard guard(retiredLock_);
    all.swap(retired_);
  }
}

void RealtimeReclaimer::retireErased(std::unique_ptr<Retired> retired) {
  for (size_t i = 0; i < kMaxReaders; ++i) retired->seen[i] = counters_[i].load(std::memory_order_seq_cst);
  {
    std::lock_guard guard(retiredLock_);
    retired_.push_back(std::move(retired));
  }
  collect();
}

bool RealtimeReclaimer::isReclaimable(const Retired& retired) const {
  for (size_t i = 0; i < kMaxReaders; ++i) {
    const uint64_t then = retired.seen[i];
    if ((then & 1) == 0) continue;  // outside a section at the swap: it loads the new pointer
    // A recorded 7 keeps the object while the counter still reads 7; 8, or 9 from a later section,
    // shows that the reader left.
    if (counters_[i].load(std::memory_order_acquire) == then) return false;
  }
  return true;
}

void RealtimeReclaimer::collect() {
  std::vector<std::unique_ptr<Retired>> freeable;
  {
    std::lock_guard guard(retiredLock_);
    size_t kept = 0;
    for (auto& r : retired_) {
      if (isReclaimable(*r)) {
        freeable.push_back(std::move(r));
      } else {
        // Packs the kept entries to the front in their old order; the resize below then cuts off
        // the emptied tail.
        retired_[kept++] = std::move(r);
      }
    }
    retired_.resize(kept);
  }
  // Destroyed here, outside the list lock: a retired worker joins its thread.
}

size_t RealtimeReclaimer::pendingCount() const {
  std::lock_guard guard(retiredLock_);
  return retired_.size();
}

}  // namespace ardvex::engine
