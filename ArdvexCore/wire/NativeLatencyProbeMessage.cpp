/*
 * Converts a latency probe to and from its fixed wire form and overwrites single fields in bytes
 * already encoded. encodeTo and decode walk the fields in the same order, so a change to one must
 * be matched in the other and in byteCount.
 */
#include "ArdvexCore/wire/NativeLatencyProbeMessage.h"

#include <bit>
#include <cassert>

#include "ArdvexCore/wire/ArdvexPacket.h"
#include "ArdvexCore/wire/ByteReader.h"
#include "ArdvexCore/wire/ByteWriter.h"

namespace ardvex::wire {

std::optional<NativeLatencyProbeMessage::Kind> NativeLatencyProbeMessage::kindFromRawValue(uint8_t raw) {
  // Compared value by value, because casting an arbitrary byte to Kind could give a value with no
  // enumerator.
  if (raw == 1) return Kind::request;
  if (raw == 2) return Kind::response;
  return std::nullopt;
}

std::vector<uint8_t> NativeLatencyProbeMessage::encode() const {
  std::vector<uint8_t> out(byteCount);
  encodeTo(out);
  return out;
}

size_t NativeLatencyProbeMessage::encodeTo(std::span<uint8_t> out) const {
  if (out.size() < byteCount) return 0;
  ByteWriter w(out.first(byteCount));
  w.u32le(magic);
  w.u8(static_cast<uint8_t>(kind));
  w.f64le(sentTimestamp);
  w.f64le(responderTimestamp);
  return w.size();
}

std::optional<NativeLatencyProbeMessage> NativeLatencyProbeMessage::decode(std::span<const uint8_t> buffer,
                                                                           size_t lower, size_t upper) {
  // lower > upper is tested first so that the unsigned subtraction cannot wrap. Bytes 5 to 26 of a
  // longer buffer pass, being 21 apart.
  if (lower > upper || upper > buffer.size() || upper - lower != byteCount) return std::nullopt;
  ByteReader r(buffer.subspan(lower, byteCount));
  if (r.u32le() != magic) return std::nullopt;
  const auto kind = kindFromRawValue(r.u8());
  if (!kind) return std::nullopt;
  NativeLatencyProbeMessage m;
  m.kind = *kind;
  m.sentTimestamp = r.f64le();
  m.responderTimestamp = r.f64le();
  if (!r.atEnd()) return std::nullopt;
  return m;
}

void NativeLatencyProbeMessage::writeUInt32(uint32_t value, size_t offset, std::span<uint8_t> buffer) {
  ArdvexPacket::writeUInt32(value, offset, buffer);
}

void NativeLatencyProbeMessage::writeFloat64(double value, size_t offset, std::span<uint8_t> buffer) {
  // The bits are copied unchanged, with no numeric conversion. In a probe starting at 0,
  // responderTimestamp is at offset 13.
  ArdvexPacket::writeUInt64(std::bit_cast<uint64_t>(value), offset, buffer);
}

}  // namespace ardvex::wire
