/*
 * Records eviction times by key hash in a ring, so two keys with equal hashes would share one
 * entry.
 */
#include "ArdvexCore/transport/EvictedSourceLog.h"

#include <functional>

namespace ardvex::transport {

// At least one slot is needed, since the write position is taken modulo the ring size.
EvictedSourceLog::EvictedSourceLog(size_t capacity) : ring_(capacity > 0 ? capacity : 1) {}

size_t EvictedSourceLog::find(uint64_t hash) const {
  size_t i = 0;
  while (i < count_ && ring_[i].hash != hash) ++i;
  return i;
}

void EvictedSourceLog::noteEvicted(std::string_view endpointKey, double atSeconds) {
  const uint64_t hash = std::hash<std::string_view>{}(endpointKey);
  if (const size_t known = find(hash); known < count_) {
    // Refreshed in place, so the entry keeps its turn to be overwritten.
    ring_[known].at = atSeconds;
    return;
  }
  ring_[next_] = Entry{hash, atSeconds};
  next_ = (next_ + 1) % ring_.size();
  if (count_ < ring_.size()) ++count_;
}

bool EvictedSourceLog::evictedWithin(std::string_view endpointKey, double nowSeconds, double quietSeconds) const {
  const size_t known = find(std::hash<std::string_view>{}(endpointKey));
  // The limit is exclusive: evicted at 5 with a quiet time of 10, a key no longer counts at 15.
  return known < count_ && nowSeconds - ring_[known].at < quietSeconds;
}

void EvictedSourceLog::clear() {
  next_ = 0;
  count_ = 0;
}

}  // namespace ardvex::transport
