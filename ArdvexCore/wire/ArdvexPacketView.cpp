/*
 * Validates a received datagram and decodes its header in one forward pass, recording where the
 * payload lies instead of copying it.
 */
#include "ArdvexCore/wire/ArdvexPacketView.h"

#include "ArdvexCore/wire/ByteReader.h"

namespace ardvex::wire {

bool ArdvexPacketView::hasHeaderMagic(std::span<const uint8_t> datagram) {
  if (datagram.size() < ArdvexPacket::headerSize) return false;
  return ByteReader(datagram).u32le() == ArdvexPacket::magic;
}

std::optional<ArdvexPacketView> ArdvexPacketView::parse(std::span<const uint8_t> datagram) {
  if (!hasHeaderMagic(datagram)) return std::nullopt;
  // Payload ranges are 32-bit; no datagram comes near 4 GiB.
  if (datagram.size() > UINT32_MAX) return std::nullopt;
  ByteReader r(datagram);
  // The magic is already checked; from here each read advances the reader, so the order must
  // follow the wire layout.
  r.skip(4);
  const auto type = packetTypeFromRawValue(r.u8());
  if (!type) return std::nullopt;
  ArdvexPacketView view;
  view.packetType = *type;
  view.status = PacketStatus(r.u8());
  view.channel = r.u16le();
  view.timestampMillis = r.u64le();
  view.sourceIndex = r.u32le();
  view.destinationIndex = r.u32le();
  view.sampleRate = r.u32le();
  view.sequenceNumber = r.u32le();
  // In 64 bits, so that a length of 0xFFFFFFFF cannot wrap into a match.
  const uint64_t payloadLength = r.u32le();
  // Both truncated and padded datagrams are refused: a length field of 10 needs exactly 46 bytes.
  if (!r.ok() || datagram.size() != ArdvexPacket::headerSize + payloadLength) return std::nullopt;
  // The upper bound is exclusive, and the size check above lets it fit 32 bits.
  view.payloadRange = {static_cast<uint32_t>(ArdvexPacket::headerSize), static_cast<uint32_t>(datagram.size())};
  return view;
}

}  // namespace ardvex::wire
