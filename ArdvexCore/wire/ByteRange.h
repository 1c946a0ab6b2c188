#pragma once

#include <cstddef>
#include <cstdint>

namespace ardvex::wire {

// A half-open range lower ..< upper of byte indices into a received or built
// datagram buffer, indexed from 0 at the datagram's first byte. 32-bit
// indices: a datagram is at most 65535 bytes, and a list of 128 ranges stays
// small enough to live inside an audio packet. Trivial on purpose (no member
// initialisers), so that an inline list of 128 is not zeroed on every packet:
// write ByteRange{} for an empty range.
struct ByteRange {
  uint32_t lower;
  uint32_t upper;

  constexpr size_t size() const { return upper > lower ? upper - lower : 0; }
  constexpr bool empty() const { return upper <= lower; }
  bool operator==(const ByteRange&) const = default;
};

}  // namespace ardvex::wire
