#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace ardvex::wire {

// A sender's meter levels for the 128 channels of one stream, the payload of
// a datagram of type level. Fixed-size: building, encoding and decoding one
// never allocates (except encode(), which returns a fresh buffer).
struct NativeLevelMessage {
  static constexpr uint8_t tag = 76;  // "L"
  static constexpr size_t byteCount = 525;
  static constexpr size_t channelCount = 128;

  uint32_t streamID = 0;
  uint32_t sequenceNumber = 0;
  int64_t sampleRate = 0;               // Hz
  std::array<float, 128> levels{};      // levels[i] is channel i + 1

  NativeLevelMessage() = default;
  // Keeps the first 128 levels and pads a shorter list with 0.0.
  NativeLevelMessage(uint32_t streamID, uint32_t sequenceNumber, int64_t sampleRate, std::span<const float> levels);

  // Wire form, exactly 525 bytes, little-endian:
  //   0    1  76 ("L")
  //   1    4  streamID
  //   5    4  sequenceNumber
  //   9    4  sampleRate, written as max(sampleRate, 1)
  //  13  512  128 float32 levels, channel 1 first
  std::vector<uint8_t> encode() const;
  // Into a caller's buffer without allocating: 525, or 0 (nothing written)
  // when `out` is shorter.
  size_t encodeTo(std::span<uint8_t> out) const;

  // Exactly 525 bytes starting with 76; the rate is taken as read (0 stays 0),
  // levels as stored. Called on the receive thread.
  static std::optional<NativeLevelMessage> decode(std::span<const uint8_t> buffer, size_t lower, size_t upper);
  static std::optional<NativeLevelMessage> decode(std::span<const uint8_t> buffer) {
    return decode(buffer, 0, buffer.size());
  }

  bool operator==(const NativeLevelMessage&) const = default;
};

}  // namespace ardvex::wire
