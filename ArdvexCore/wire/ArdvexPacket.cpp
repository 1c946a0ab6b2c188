/*
 * Turns headers and payloads into datagram bytes and back, with one shared routine writing each
 * header so that all ways of building a datagram agree on the layout. A sender either encodes a
 * whole packet, or reserves a zeroed header, appends the payload and then fills the header in at
 * the returned offset. Parsing leaves validation to ArdvexPacketView and adds only the payload
 * copy. No state is kept between calls.
 */
#include "ArdvexCore/wire/ArdvexPacket.h"

#include <algorithm>
#include <cassert>
#include <cstring>

#include "ArdvexCore/wire/ArdvexPacketView.h"
#include "ArdvexCore/wire/ByteWriter.h"

namespace ardvex::wire {
namespace {

uint32_t clampedLength(int64_t payloadLength) {
  // A negative length is written as 0; lengths are far below 2^32 for anything
  // that fits a datagram, and a larger one is a programming error.
  assert(payloadLength <= int64_t{UINT32_MAX});
  return static_cast<uint32_t>(std::clamp<int64_t>(payloadLength, 0, UINT32_MAX));
}

// The order of these writes is the wire layout, 4+1+1+2+8+5*4 = 36 bytes; ArdvexPacketView::parse
// reads in the same order and must change with it.
void fill(ByteWriter& w, const ArdvexPacketHeader& h, uint32_t payloadLength) {
  w.u32le(ArdvexPacket::magic);
  w.u8(rawValue(h.packetType));
  w.u8(h.status.rawValue);
  w.u16le(h.channel);
  w.u64le(h.timestampMillis);
  w.u32le(h.sourceIndex);
  w.u32le(h.destinationIndex);
  w.u32le(h.sampleRate);
  w.u32le(h.sequenceNumber);
  w.u32le(payloadLength);
}

// Lowest byte first whatever the host's byte order: 0x0102 with N = 2 is stored as 02 01.
template <size_t N>
void writeLE(uint64_t value, size_t offset, std::span<uint8_t> buffer) {
  assert(offset <= buffer.size() && buffer.size() - offset >= N);
  for (size_t i = 0; i < N; ++i) buffer[offset + i] = static_cast<uint8_t>(value >> (8 * i));
}

template <size_t N>
uint64_t readLE(size_t offset, std::span<const uint8_t> buffer) {
  assert(offset <= buffer.size() && buffer.size() - offset >= N);
  uint64_t value = 0;
  // Widened before the shift, since a byte promoted to a 32-bit int cannot be shifted by 32 or
  // more.
  for (size_t i = 0; i < N; ++i) value |= uint64_t{buffer[offset + i]} << (8 * i);
  return value;
}

}  // namespace

std::vector<uint8_t> ArdvexPacket::encode() const {
  std::vector<uint8_t> out(headerSize + payload.size());
  encodeTo(out);
  return out;
}

size_t ArdvexPacket::encodeTo(std::span<uint8_t> out) const {
  assert(payload.size() <= UINT32_MAX);
  // The header test comes first so that the subtraction cannot wrap.
  if (out.size() < headerSize || out.size() - headerSize < payload.size()) return 0;
  ByteWriter w(out);
  fill(w, *this, static_cast<uint32_t>(payload.size()));
  w.bytes(payload);
  return w.size();
}

std::optional<ArdvexPacket> ArdvexPacket::parse(std::span<const uint8_t> datagram) {
  const auto view = ArdvexPacketView::parse(datagram);
  if (!view) return std::nullopt;
  const auto body = view->payload(datagram);
  // Slices the view down to its header fields; the payload range is dropped because the copy no
  // longer refers to the datagram.
  return ArdvexPacket{*view, std::vector<uint8_t>(body.begin(), body.end())};
}

void ArdvexPacket::appendHeader(const ArdvexPacketHeader& header, int64_t payloadLength, std::vector<uint8_t>& buffer) {
  const size_t offset = reserveHeader(buffer);
  // Take the span only after the buffer has grown, as growing may move its storage.
  ByteWriter w(std::span<uint8_t>(buffer).subspan(offset, headerSize));
  fill(w, header, clampedLength(payloadLength));
}

bool ArdvexPacket::writeHeader(const ArdvexPacketHeader& header, int64_t payloadLength, std::span<uint8_t> buffer,
                               std::ptrdiff_t offset) {
  // The sign is tested before the cast, and the size before the subtraction. A 40-byte buffer
  // accepts offsets 0 to 4.
  if (offset < 0 || buffer.size() < headerSize || static_cast<size_t>(offset) > buffer.size() - headerSize) {
    return false;
  }
  ByteWriter w(buffer.subspan(static_cast<size_t>(offset), headerSize));
  fill(w, header, clampedLength(payloadLength));
  return true;
}

size_t ArdvexPacket::reserveHeader(std::vector<uint8_t>& buffer) {
  const size_t offset = buffer.size();
  buffer.resize(offset + headerSize, 0);
  return offset;
}

void ArdvexPacket::writeUInt16(uint16_t value, size_t offset, std::span<uint8_t> buffer) {
  writeLE<2>(value, offset, buffer);
}
void ArdvexPacket::writeUInt32(uint32_t value, size_t offset, std::span<uint8_t> buffer) {
  writeLE<4>(value, offset, buffer);
}
void ArdvexPacket::writeUInt64(uint64_t value, size_t offset, std::span<uint8_t> buffer) {
  writeLE<8>(value, offset, buffer);
}
uint16_t ArdvexPacket::readUInt16(size_t offset, std::span<const uint8_t> buffer) {
  return static_cast<uint16_t>(readLE<2>(offset, buffer));
}
uint32_t ArdvexPacket::readUInt32(size_t offset, std::span<const uint8_t> buffer) {
  return static_cast<uint32_t>(readLE<4>(offset, buffer));
}
uint64_t ArdvexPacket::readUInt64(size_t offset, std::span<const uint8_t> buffer) { return readLE<8>(offset, buffer); }

}  // namespace ardvex::wire
