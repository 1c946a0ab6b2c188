/*
 * Finds a shape by linear scan and builds it on a miss, using a counter of calls as the clock that
 * picks the entry to replace.
 */
#include "ArdvexCore/wire/ArdvexReedSolomonCache.h"

#include <algorithm>

namespace ardvex::wire {

ArdvexReedSolomonCache::ArdvexReedSolomonCache(size_t capacity, std::initializer_list<std::pair<int, int>> warm)
    : capacity_(std::max<size_t>(capacity, 1)) {
  // Growth stops at this capacity, so push_back never has to move the stored codes.
  entries_.reserve(capacity_);
  for (auto [k, m] : warm) code(k, m);
}

const ArdvexReedSolomon* ArdvexReedSolomonCache::code(int k, int m) {
  ++uses_;
  for (Entry& entry : entries_) {
    if (entry.code.k() == k && entry.code.m() == m) {
      entry.lastUse = uses_;
      return &entry.code;
    }
  }
  auto made = ArdvexReedSolomon::make(k, m);
  // A refused shape returns before any entry is replaced, so it costs no built code.
  if (!made) return nullptr;
  if (entries_.size() < capacity_) {
    entries_.push_back({std::move(*made), uses_});
    return &entries_.back().code;
  }
  auto victim = std::min_element(entries_.begin(), entries_.end(),
                                 [](const Entry& a, const Entry& b) { return a.lastUse < b.lastUse; });
  *victim = Entry{std::move(*made), uses_};
  return &victim->code;
}

}  // namespace ardvex::wire
