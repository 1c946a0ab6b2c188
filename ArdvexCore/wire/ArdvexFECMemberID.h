#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <vector>

#include "ArdvexCore/wire/ByteWriter.h"

namespace ardvex::wire {

// Identifies one audio datagram of a stream: a block may be split into
// several datagrams by channel and by frame, so the sequence number alone is
// not enough.
//
// Wire form, 8 bytes, big-endian:
//   0  4  sequence
//   4  2  channelOffset
//   6  2  frameOffset
struct ArdvexFECMemberID {
  uint32_t sequence = 0;
  uint16_t channelOffset = 0;
  uint16_t frameOffset = 0;

  static constexpr size_t wireSize = 8;

  void append(std::vector<uint8_t>& bytes) const;
  void write(ByteWriter& writer) const;
  // Nothing when fewer than 8 bytes remain after offset.
  static std::optional<ArdvexFECMemberID> read(std::span<const uint8_t> bytes, size_t offset);

  bool operator==(const ArdvexFECMemberID&) const = default;
};

}  // namespace ardvex::wire

template <>
struct std::hash<ardvex::wire::ArdvexFECMemberID> {
  size_t operator()(const ardvex::wire::ArdvexFECMemberID& id) const noexcept {
    const uint64_t packed = (uint64_t{id.sequence} << 32) | (uint64_t{id.channelOffset} << 16) | id.frameOffset;
    return std::hash<uint64_t>{}(packed);
  }
};
