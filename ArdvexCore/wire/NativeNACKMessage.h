#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace ardvex::wire {

// A loss report: the sequence numbers of one stream that the receiver missed
// and wants sent again, the payload of a datagram of type nack. The list may
// hold more than 128 entries; only the first 128 travel.
struct NativeNACKMessage {
  static constexpr uint32_t magic = 0x4E41434B;  // "KCAN" on the wire
  static constexpr size_t maxSequences = 128;
  static constexpr size_t fixedByteCount = 10;

  uint32_t streamID = 0;
  std::vector<uint32_t> missingSequences;

  // 10 + 4 x min(n, 128).
  size_t encodedByteCount() const;

  // Wire form, 10 + 4 x n bytes (n <= 128), little-endian:
  //   0  4    magic 0x4E41434B
  //   4  4    streamID
  //   8  2    n
  //  10  4xn  the first n sequence numbers, in list order
  std::vector<uint8_t> encode() const;
  // Into a caller's buffer without allocating: the bytes written, or 0
  // (nothing written) when `out` is too short.
  size_t encodeTo(std::span<uint8_t> out) const;

  // Strict: magic, n <= 128 and a length of exactly 10 + 4 x n. Allocates
  // the list (at most 512 bytes).
  static std::optional<NativeNACKMessage> decode(std::span<const uint8_t> buffer, size_t lower, size_t upper);
  // The same check, decoded into `out` (left untouched when false): with
  // maxSequences reserved in its list, this never allocates, as the receive
  // thread needs.
  static bool decodeInto(std::span<const uint8_t> buffer, size_t lower, size_t upper, NativeNACKMessage& out);
  static std::optional<NativeNACKMessage> decode(std::span<const uint8_t> buffer) {
    return decode(buffer, 0, buffer.size());
  }

  bool operator==(const NativeNACKMessage&) const = default;
};

}  // namespace ardvex::wire
