#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

#include "ArdvexCore/wire/ArdvexPacket.h"
#include "ArdvexCore/wire/ByteRange.h"

namespace ardvex::wire {

// The parsed header of a received datagram and the index range of its payload
// inside the received buffer, so that a payload is never copied just to be
// read: the payload decoders read payloadRange of the same buffer.
//
// Called on the receive thread (and wherever a built datagram is inspected);
// stateless.
struct ArdvexPacketView : ArdvexPacketHeader {
  ByteRange payloadRange{};  // always 36 ..< total length

  bool operator==(const ArdvexPacketView&) const = default;

  // Parses a whole datagram. Nothing unless it is at least 36 bytes, starts
  // with "ARX1", carries an assigned type byte, and is exactly 36 + the
  // length field long. Status, channel, indices, rate and sequence are not
  // judged here.
  static std::optional<ArdvexPacketView> parse(std::span<const uint8_t> datagram);

  // At least 36 bytes beginning with "ARX1"; nothing else is checked.
  static bool hasHeaderMagic(std::span<const uint8_t> datagram);

  // The payload bytes of the buffer this view was parsed from.
  std::span<const uint8_t> payload(std::span<const uint8_t> datagram) const {
    return datagram.subspan(payloadRange.lower, payloadRange.size());
  }
};

}  // namespace ardvex::wire
