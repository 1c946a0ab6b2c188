#pragma once

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <utility>
#include <vector>

#include "ArdvexCore/wire/ArdvexReedSolomon.h"

namespace ardvex::wire {

// The codes of the few group shapes one owner meets, each built once.
// Streams of one transport can use different parity counts (the count is
// capped by channel count and codec), and rebuilding the code on every
// switch of shape would allocate its matrix on the realtime thread each
// time. Holds at most `capacity` shapes; a shape beyond that replaces the
// least recently used one, and only then allocates.
//
// Not synchronised: one owner, one thread.
class ArdvexReedSolomonCache {
 public:
  // Builds the `warm` shapes up front (those the code refuses are skipped).
  explicit ArdvexReedSolomonCache(size_t capacity, std::initializer_list<std::pair<int, int>> warm = {});

  // The code for (k, m); nothing when the code refuses the shape. Valid
  // until the next call.
  const ArdvexReedSolomon* code(int k, int m);

  size_t size() const { return entries_.size(); }

 private:
  struct Entry {
    ArdvexReedSolomon code;
    uint64_t lastUse = 0;
  };

  std::vector<Entry> entries_;
  size_t capacity_ = 1;
  uint64_t uses_ = 0;
};

}  // namespace ardvex::wire
