#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace ardvex::wire {

// A round-trip probe, the payload of a datagram of type heartbeat. A request
// carries the requester's send time; the response echoes it and adds the
// responder's time. Times are NativeClock seconds.
struct NativeLatencyProbeMessage {
  enum class Kind : uint8_t { request = 1, response = 2 };

  static constexpr size_t byteCount = 21;
  // "ARXP" read as a little-endian 32-bit value.
  static constexpr uint32_t magic = 0x50585241u;

  Kind kind = Kind::request;
  double sentTimestamp = 0;       // requester's clock when it sent the request
  double responderTimestamp = 0;  // responder's clock when it answered; 0 in a request

  static std::optional<Kind> kindFromRawValue(uint8_t raw);

  // Wire form, exactly 21 bytes, little-endian:
  //   0  4  "ARXP"
  //   4  1  kind: 1 request, 2 response
  //   5  8  sentTimestamp, IEEE-754 bits
  //  13  8  responderTimestamp, IEEE-754 bits
  std::vector<uint8_t> encode() const;
  // Into a caller's buffer without allocating: 21, or 0 (nothing written).
  size_t encodeTo(std::span<uint8_t> out) const;

  // Exactly 21 bytes, "ARXP", kind 1 or 2. Called on the receive thread.
  static std::optional<NativeLatencyProbeMessage> decode(std::span<const uint8_t> buffer, size_t lower,
                                                         size_t upper);
  static std::optional<NativeLatencyProbeMessage> decode(std::span<const uint8_t> buffer) {
    return decode(buffer, 0, buffer.size());
  }

  // Replace existing bytes at `offset` (checked by the caller; asserted), for
  // building a response in place.
  static void writeUInt32(uint32_t value, size_t offset, std::span<uint8_t> buffer);
  static void writeFloat64(double value, size_t offset, std::span<uint8_t> buffer);

  // Timestamps compare as doubles (NaN never equal).
  bool operator==(const NativeLatencyProbeMessage&) const = default;
};

}  // namespace ardvex::wire
