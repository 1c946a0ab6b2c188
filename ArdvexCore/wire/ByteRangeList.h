#pragma once

#include <algorithm>
#include <array>
#include <cassert>
#include <cstddef>
#include <span>

#include "ArdvexCore/wire/ByteRange.h"

namespace ardvex::wire {

// Up to 128 byte ranges stored inline (one per channel of an audio packet),
// so that decoding an Opus packet on the receive thread records its blob
// ranges without allocating. Copies move only the ranges in use.
class ByteRangeList {
 public:
  static constexpr size_t kCapacity = 128;

  ByteRangeList() = default;
  ByteRangeList(const ByteRangeList& other) : size_(other.size_) {
    std::copy_n(other.ranges_.begin(), size_, ranges_.begin());
  }
  ByteRangeList& operator=(const ByteRangeList& other) {
    // std::copy_n onto its own source is undefined, so self-assignment of a
    // packet must not reach it.
    if (this == &other) return *this;
    size_ = other.size_;
    std::copy_n(other.ranges_.begin(), size_, ranges_.begin());
    return *this;
  }

  // Requires size() < kCapacity (asserted); callers bound their counts to 128.
  void push_back(ByteRange range) {
    assert(size_ < kCapacity);
    ranges_[size_++] = range;
  }
  void clear() { size_ = 0; }

  size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  const ByteRange& operator[](size_t i) const { return ranges_[i]; }
  std::span<const ByteRange> ranges() const { return {ranges_.data(), size_}; }
  const ByteRange* begin() const { return ranges_.data(); }
  const ByteRange* end() const { return ranges_.data() + size_; }

  bool operator==(const ByteRangeList& other) const {
    return size_ == other.size_ && std::equal(begin(), end(), other.begin());
  }

 private:
  size_t size_ = 0;
  std::array<ByteRange, kCapacity> ranges_;
};

}  // namespace ardvex::wire
