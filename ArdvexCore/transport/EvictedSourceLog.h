#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

namespace ardvex::transport {

// When heard-only sources were last forgotten to make room for newer ones,
// so that a source coming straight back is not announced to the owner as
// new every time: a flood from more ports than the heard-only limit would
// otherwise announce each port once per round.
//
// A fixed ring of the last `capacity` evictions (a hash of the key and the
// time), made once. A source whose entry the ring has overwritten counts
// as away, and is announced again: the cost of a flood wider than the ring
// is announcements, never memory.
//
// Not synchronised: the receive thread owns it.
class EvictedSourceLog {
 public:
  explicit EvictedSourceLog(size_t capacity);

  void noteEvicted(std::string_view endpointKey, double atSeconds);
  // Whether the key was evicted less than quietSeconds before nowSeconds.
  bool evictedWithin(std::string_view endpointKey, double nowSeconds, double quietSeconds) const;
  void clear();

 private:
  struct Entry {
    uint64_t hash = 0;
    double at = 0;
  };
  // The entry's index, or the entry count when the hash is not there.
  size_t find(uint64_t hash) const;

  std::vector<Entry> ring_;
  size_t next_ = 0;
  size_t count_ = 0;
};

}  // namespace ardvex::transport
