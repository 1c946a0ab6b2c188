/*
 * Converts a set of channel levels, with its stream, sequence number and sample rate, to and from
 * a tagged message of fixed size. encodeTo and decode must keep the same field order.
 */
#include "ArdvexCore/wire/NativeLevelMessage.h"

#include <algorithm>
#include <cassert>

#include "ArdvexCore/wire/ByteReader.h"
#include "ArdvexCore/wire/ByteWriter.h"

namespace ardvex::wire {

NativeLevelMessage::NativeLevelMessage(uint32_t streamID, uint32_t sequenceNumber, int64_t sampleRate,
                                       std::span<const float> levels)
    : streamID(streamID), sequenceNumber(sequenceNumber), sampleRate(sampleRate) {
  // Extra levels are dropped, and missing ones leave the remaining channels at their initial
  // value. The parameter hides the member, hence this->.
  std::copy_n(levels.begin(), std::min(levels.size(), channelCount), this->levels.begin());
}

std::vector<uint8_t> NativeLevelMessage::encode() const {
  std::vector<uint8_t> out(byteCount);
  encodeTo(out);
  return out;
}

size_t NativeLevelMessage::encodeTo(std::span<uint8_t> out) const {
  if (out.size() < byteCount) return 0;
  // A rate above 2^32 - 1 is a programming error; release builds clamp.
  assert(sampleRate <= int64_t{UINT32_MAX});
  ByteWriter w(out.first(byteCount));
  w.u8(tag);
  w.u32le(streamID);
  w.u32le(sequenceNumber);
  // Clamping happens in 64 bits, before narrowing: 4294967296 would otherwise turn into 0. A rate
  // of 0 or below is sent as 1.
  w.u32le(static_cast<uint32_t>(std::clamp<int64_t>(sampleRate, 1, UINT32_MAX)));
  for (float level : levels) w.f32le(level);
  return w.size();
}

std::optional<NativeLevelMessage> NativeLevelMessage::decode(std::span<const uint8_t> buffer, size_t lower,
                                                             size_t upper) {
  // The order of tests keeps the unsigned subtraction from wrapping.
  if (lower > upper || upper > buffer.size() || upper - lower != byteCount) return std::nullopt;
  ByteReader r(buffer.subspan(lower, byteCount));
  if (r.u8() != tag) return std::nullopt;
  NativeLevelMessage m;
  m.streamID = r.u32le();
  m.sequenceNumber = r.u32le();
  m.sampleRate = r.u32le();
  for (float& level : m.levels) level = r.f32le();
  if (!r.atEnd()) return std::nullopt;
  return m;
}

}  // namespace ardvex::wire
