/*
 * Keeps recent probe departure times in a ring, looked up by endpoint and stamp.
 */
#include "ArdvexCore/transport/LatencyProbeDepartures.h"

#include <bit>
#include <cstdint>

namespace ardvex::transport {

void LatencyProbeDepartures::remember(std::string_view endpointKey, double stampedAt, double departedAt) {
  Entry& entry = entries_[next_];
  next_ = (next_ + 1) % kCapacity;
  entry.used = true;
  entry.endpointKey.assign(endpointKey);
  entry.stampedAt = stampedAt;
  entry.departedAt = departedAt;
}

std::optional<double> LatencyProbeDepartures::departure(std::string_view endpointKey, double stampedAt) const {
  // Newest first: a stamp sent twice to one endpoint answers with its last
  // departure.
  for (size_t n = 1; n <= kCapacity; ++n) {
    // With next_ at 2, the scan reads slots 1 and 0, then wraps to the last one.
    const Entry& entry = entries_[(next_ + kCapacity - n) % kCapacity];
    // After clear() slots fill in order from 0, so an unused one means nothing older remains.
    if (!entry.used) break;
    // Compares bit patterns, so only the identical stamp matches, with no rounding tolerance.
    if (std::bit_cast<uint64_t>(entry.stampedAt) == std::bit_cast<uint64_t>(stampedAt) &&
        entry.endpointKey == endpointKey)
      return entry.departedAt;
  }
  return std::nullopt;
}

void LatencyProbeDepartures::clear() {
  for (Entry& entry : entries_) entry.used = false;
  next_ = 0;
}

}  // namespace ardvex::transport
