#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace ardvex::wire {

// How one member's bytes sit in a code block of a group:
//   0  2  payload length n, big-endian
//   2  n  payload
//      ... zero bytes up to blockBytes
// A group's blockBytes is its longest member + 2, so the longest member has
// no padding and every other member fits.
//
// Pure functions: any thread.
struct ArdvexFECFraming {
  static constexpr size_t lengthPrefixBytes = 2;

  // Nothing when the payload has 65536 bytes or more, or blockBytes is below
  // payload + 2.
  static std::optional<std::vector<uint8_t>> frame(std::span<const uint8_t> payload, size_t blockBytes);
  // Same into a caller's block (its size is blockBytes); false, with the
  // block untouched, in the cases above.
  static bool frameInto(std::span<const uint8_t> payload, std::span<uint8_t> block);

  // The n payload bytes; nothing when the block is shorter than 2 or than
  // n + 2. Padding is not checked.
  static std::optional<std::vector<uint8_t>> unframe(std::span<const uint8_t> block);
  // Same as a view into the block.
  static std::optional<std::span<const uint8_t>> unframeView(std::span<const uint8_t> block);
};

}  // namespace ardvex::wire
