/*
 * Turns a list of missed sequence numbers into a datagram payload and back. Encoding works out the
 * full length first and refuses a short buffer before writing a byte; decoding finishes its checks
 * before it changes the caller's message. Both sides hold to the same limit, so a list of 200
 * leaves as 128 entries, while a received count of 129 is rejected.
 */
#include "ArdvexCore/wire/NativeNACKMessage.h"

#include <algorithm>

#include "ArdvexCore/wire/ByteReader.h"
#include "ArdvexCore/wire/ByteWriter.h"

namespace ardvex::wire {

size_t NativeNACKMessage::encodedByteCount() const {
  // Three missing numbers give 10 + 12 = 22 bytes; 128 or more give 522.
  return fixedByteCount + 4 * std::min(missingSequences.size(), maxSequences);
}

std::vector<uint8_t> NativeNACKMessage::encode() const {
  std::vector<uint8_t> out(encodedByteCount());
  encodeTo(out);
  return out;
}

size_t NativeNACKMessage::encodeTo(std::span<uint8_t> out) const {
  const size_t total = encodedByteCount();
  if (out.size() < total) return 0;
  const size_t n = std::min(missingSequences.size(), maxSequences);
  ByteWriter w(out.first(total));
  w.u32le(magic);
  w.u32le(streamID);
  w.u16le(static_cast<uint16_t>(n));
  for (size_t i = 0; i < n; ++i) w.u32le(missingSequences[i]);
  return w.size();
}

std::optional<NativeNACKMessage> NativeNACKMessage::decode(std::span<const uint8_t> buffer, size_t lower,
                                                           size_t upper) {
  NativeNACKMessage m;
  if (!decodeInto(buffer, lower, upper, m)) return std::nullopt;
  return m;
}

bool NativeNACKMessage::decodeInto(std::span<const uint8_t> buffer, size_t lower, size_t upper,
                                   NativeNACKMessage& out) {
  // The order matters: with lower <= upper established first, the subtraction cannot wrap round to
  // a huge length.
  if (lower > upper || upper > buffer.size() || upper - lower < fixedByteCount) return false;
  ByteReader r(buffer.subspan(lower, upper - lower));
  if (r.u32le() != magic) return false;
  const uint32_t streamID = r.u32le();
  const size_t n = r.u16le();
  // The count is checked against the bound and the exact length before the
  // list is sized, so a lying count cannot make the receive thread allocate.
  if (!r.ok() || n > maxSequences || r.remaining() != 4 * n) return false;
  out.streamID = streamID;
  out.missingSequences.resize(n);
  for (uint32_t& sequence : out.missingSequences) sequence = r.u32le();
  return true;
}

}  // namespace ardvex::wire
