#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <span>

namespace ardvex::wire {

// Bounds-checked reader over a received byte range. Every read checks the
// remaining length; the first read that does not fit marks the reader failed,
// returns zero, and every later read fails too, so a decoder may read a whole
// record and test `ok()` once before using any field.
class ByteReader {
 public:
  explicit ByteReader(std::span<const uint8_t> bytes) : bytes_(bytes) {}

  bool ok() const { return ok_; }
  size_t offset() const { return offset_; }
  size_t remaining() const { return ok_ ? bytes_.size() - offset_ : 0; }
  bool atEnd() const { return ok_ && offset_ == bytes_.size(); }

  uint8_t u8() { return static_cast<uint8_t>(readLE(1)); }
  uint16_t u16le() { return static_cast<uint16_t>(readLE(2)); }
  uint32_t u32le() { return static_cast<uint32_t>(readLE(4)); }
  uint64_t u64le() { return readLE(8); }
  int32_t i32le() { return static_cast<int32_t>(u32le()); }
  int64_t i64le() { return static_cast<int64_t>(u64le()); }
  float f32le() { return std::bit_cast<float>(u32le()); }
  double f64le() { return std::bit_cast<double>(u64le()); }

  uint16_t u16be() { return static_cast<uint16_t>(readBE(2)); }
  uint32_t u32be() { return static_cast<uint32_t>(readBE(4)); }
  uint64_t u64be() { return readBE(8); }

  // The next `count` bytes, without copying; an empty span on failure.
  std::span<const uint8_t> bytes(size_t count) {
    if (!take(count)) return {};
    return bytes_.subspan(offset_ - count, count);
  }
  // Copies exactly out.size() bytes; leaves `out` untouched on failure.
  bool copyTo(std::span<uint8_t> out) {
    if (!take(out.size())) return false;
    if (!out.empty()) std::memcpy(out.data(), bytes_.data() + offset_ - out.size(), out.size());
    return true;
  }
  bool skip(size_t count) { return take(count); }
  // Everything not yet read.
  std::span<const uint8_t> rest() { return bytes(remaining()); }

 private:
  bool take(size_t count) {
    if (!ok_ || count > bytes_.size() - offset_) {
      ok_ = false;
      return false;
    }
    offset_ += count;
    return true;
  }
  uint64_t readLE(size_t n) {
    if (!take(n)) return 0;
    uint64_t v = 0;
    for (size_t i = 0; i < n; ++i) v |= uint64_t{bytes_[offset_ - n + i]} << (8 * i);
    return v;
  }
  uint64_t readBE(size_t n) {
    if (!take(n)) return 0;
    uint64_t v = 0;
    for (size_t i = 0; i < n; ++i) v = (v << 8) | bytes_[offset_ - n + i];
    return v;
  }

  std::span<const uint8_t> bytes_;
  size_t offset_ = 0;
  bool ok_ = true;
};

}  // namespace ardvex::wire
