#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "ArdvexCore/wire/ArdvexFECMemberID.h"

namespace ardvex::wire {

// The payload of a parity datagram (packet type fecParity): one parity block
// of a group with the group's description. Big-endian throughout, unlike the
// datagram header in front of it:
//
//   0        4           streamID
//   4        4           groupID
//   8        1           k
//   9        1           m
//  10        1           parityIndex, 0 ..< m
//  11        2           blockBytes
//  13        8k          manifest: k member IDs, entry i is code block i
//  13 + 8k   blockBytes  parityBlock
//
// The manifest has no count of its own; k gives it. Plain values and pure
// functions: any thread.
struct ArdvexFECParityPacket {
  uint32_t streamID = 0;
  uint32_t groupID = 0;
  uint8_t k = 0;
  uint8_t m = 0;
  uint8_t parityIndex = 0;
  uint16_t blockBytes = 0;
  std::vector<ArdvexFECMemberID> manifest;
  std::vector<uint8_t> parityBlock;

  static constexpr size_t headerSize = 13;

  // Exactly 13 + 8 * manifest.size() + parityBlock.size() bytes, written as
  // the fields stand (k and blockBytes are not recomputed).
  std::vector<uint8_t> encode() const;

  // Nothing when shorter than 13 bytes, k is 0, parityIndex is not below m,
  // or fewer bytes follow than the manifest and block need. Bytes after the
  // block are ignored. k + m <= 256 is not checked here: the receive side
  // never rebuilds a group of a shape the code refuses.
  static std::optional<ArdvexFECParityPacket> decode(std::span<const uint8_t> bytes);

  bool operator==(const ArdvexFECParityPacket&) const = default;
};

// The same fields over borrowed bytes: what the receive thread parses
// without allocating, and what the send side's group builder hands out.
// Valid while the bytes it points into are.
struct ArdvexFECParityPacketView {
  uint32_t streamID = 0;
  uint32_t groupID = 0;
  uint8_t k = 0;
  uint8_t m = 0;
  uint8_t parityIndex = 0;
  uint16_t blockBytes = 0;
  // 8 bytes per entry, in wire form.
  std::span<const uint8_t> manifestBytes;
  std::span<const uint8_t> parityBlock;

  size_t manifestCount() const { return manifestBytes.size() / ArdvexFECMemberID::wireSize; }
  // Entry i < manifestCount().
  ArdvexFECMemberID member(size_t i) const;

  // The same checks as ArdvexFECParityPacket::decode.
  static std::optional<ArdvexFECParityPacketView> parse(std::span<const uint8_t> bytes);

  size_t encodedSize() const { return ArdvexFECParityPacket::headerSize + manifestBytes.size() + parityBlock.size(); }
  // Writes the payload into `out` without allocating; the bytes written, or 0
  // (nothing written) when `out` is shorter than encodedSize().
  size_t encodeTo(std::span<uint8_t> out) const;

  ArdvexFECParityPacket toPacket() const;
};

}  // namespace ardvex::wire
