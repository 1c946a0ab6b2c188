#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>

namespace ardvex::wire {

// Bounds-checked writer into a caller's buffer, so that encoders build a
// datagram without allocating. A write that does not fit marks the writer
// failed and writes nothing; later writes fail too. Encoders size their
// output first and check `ok()` once at the end.
class ByteWriter {
 public:
  explicit ByteWriter(std::span<uint8_t> out) : out_(out) {}

  bool ok() const { return ok_; }
  size_t size() const { return offset_; }
  std::span<uint8_t> written() const { return out_.first(offset_); }

  void u8(uint8_t v) { writeLE(v, 1); }
  void u16le(uint16_t v) { writeLE(v, 2); }
  void u32le(uint32_t v) { writeLE(v, 4); }
  void u64le(uint64_t v) { writeLE(v, 8); }
  void i32le(int32_t v) { writeLE(static_cast<uint32_t>(v), 4); }
  void i64le(int64_t v) { writeLE(static_cast<uint64_t>(v), 8); }
  void f32le(float v) { writeLE(std::bit_cast<uint32_t>(v), 4); }
  void f64le(double v) { writeLE(std::bit_cast<uint64_t>(v), 8); }

  void u16be(uint16_t v) { writeBE(v, 2); }
  void u32be(uint32_t v) { writeBE(v, 4); }
  void u64be(uint64_t v) { writeBE(v, 8); }

  void bytes(std::span<const uint8_t> in) {
    if (!reserve(in.size())) return;
    if (!in.empty()) std::memcpy(out_.data() + offset_ - in.size(), in.data(), in.size());
  }
  void zeros(size_t count) {
    if (!reserve(count)) return;
    if (count) std::memset(out_.data() + offset_ - count, 0, count);
  }
  // Reserves `count` bytes and returns them for the caller to fill; empty on failure.
  std::span<uint8_t> reserveBytes(size_t count) {
    if (!reserve(count)) return {};
    return out_.subspan(offset_ - count, count);
  }

 private:
  bool reserve(size_t count) {
    if (!ok_ || count > out_.size() - offset_) {
      ok_ = false;
      return false;
    }
    offset_ += count;
    return true;
  }
  void writeLE(uint64_t v, size_t n) {
    if (!reserve(n)) return;
    for (size_t i = 0; i < n; ++i) out_[offset_ - n + i] = static_cast<uint8_t>(v >> (8 * i));
  }
  void writeBE(uint64_t v, size_t n) {
    if (!reserve(n)) return;
    for (size_t i = 0; i < n; ++i) out_[offset_ - n + i] = static_cast<uint8_t>(v >> (8 * (n - 1 - i)));
  }

  std::span<uint8_t> out_;
  size_t offset_ = 0;
  bool ok_ = true;
};

}  // namespace ardvex::wire
