/*
 * Converts a member ID to and from its fixed wire form; append goes through write, so both emit
 * the field order that read expects.
 */
#include "ArdvexCore/wire/ArdvexFECMemberID.h"

#include <array>

#include "ArdvexCore/wire/ByteReader.h"

namespace ardvex::wire {

void ArdvexFECMemberID::write(ByteWriter& writer) const {
  writer.u32be(sequence);
  writer.u16be(channelOffset);
  writer.u16be(frameOffset);
}

void ArdvexFECMemberID::append(std::vector<uint8_t>& bytes) const {
  std::array<uint8_t, wireSize> wire{};
  ByteWriter writer(wire);
  write(writer);
  bytes.insert(bytes.end(), wire.begin(), wire.end());
}

std::optional<ArdvexFECMemberID> ArdvexFECMemberID::read(std::span<const uint8_t> bytes, size_t offset) {
  // subspan requires an offset within the span. An offset equal to the size passes here and fails
  // at the ok() check.
  if (offset > bytes.size()) return std::nullopt;
  ByteReader reader(bytes.subspan(offset));
  ArdvexFECMemberID id;
  id.sequence = reader.u32be();
  id.channelOffset = reader.u16be();
  id.frameOffset = reader.u16be();
  // One check after the three reads covers a shortage in any of them.
  if (!reader.ok()) return std::nullopt;
  return id;
}

}  // namespace ardvex::wire
