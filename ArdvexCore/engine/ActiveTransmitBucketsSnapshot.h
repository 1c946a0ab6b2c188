#pragma once

#include <cstdint>

#include "ArdvexCore/engine/TransmitSendBucket.h"

namespace ardvex::engine {

// The send buckets of the active transmit destinations. Four buckets fit in
// one byte, so the set is published by value in an atomic byte: a reader can
// never see it freed, and publishing allocates nothing.
struct ActiveTransmitBucketsSnapshot {
  uint8_t bits = 0;

  static constexpr uint8_t bit(TransmitSendBucket b) { return static_cast<uint8_t>(1u << bucketIndex(b)); }
  constexpr bool contains(TransmitSendBucket b) const { return (bits & bit(b)) != 0; }
  constexpr void insert(TransmitSendBucket b) { bits = static_cast<uint8_t>(bits | bit(b)); }
  constexpr bool isEmpty() const { return bits == 0; }
  friend constexpr bool operator==(ActiveTransmitBucketsSnapshot, ActiveTransmitBucketsSnapshot) = default;
};

}  // namespace ardvex::engine
