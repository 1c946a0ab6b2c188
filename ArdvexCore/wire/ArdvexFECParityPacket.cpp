/*
 * Serialises and parses parity packets in an owning and a borrowing form. Validation lives in one
 * place, the view's parse: decode runs it and then copies the result into vectors through
 * toPacket. Both encoders share writeHeader, so their header layouts cannot drift apart.
 */
#include "ArdvexCore/wire/ArdvexFECParityPacket.h"

#include "ArdvexCore/wire/ByteReader.h"
#include "ArdvexCore/wire/ByteWriter.h"

namespace ardvex::wire {
namespace {

void writeHeader(ByteWriter& w, uint32_t streamID, uint32_t groupID, uint8_t k, uint8_t m, uint8_t parityIndex,
                 uint16_t blockBytes) {
  w.u32be(streamID);
  w.u32be(groupID);
  w.u8(k);
  w.u8(m);
  w.u8(parityIndex);
  w.u16be(blockBytes);
}

}  // namespace

std::vector<uint8_t> ArdvexFECParityPacket::encode() const {
  // Sized in full first, because the writer fills a fixed span. Eight members and a 1307-byte
  // block give 13 + 64 + 1307 = 1384 bytes.
  std::vector<uint8_t> out(headerSize + ArdvexFECMemberID::wireSize * manifest.size() + parityBlock.size());
  ByteWriter w(out);
  writeHeader(w, streamID, groupID, k, m, parityIndex, blockBytes);
  for (const auto& id : manifest) id.write(w);
  w.bytes(parityBlock);
  return out;
}

std::optional<ArdvexFECParityPacket> ArdvexFECParityPacket::decode(std::span<const uint8_t> bytes) {
  auto view = ArdvexFECParityPacketView::parse(bytes);
  if (!view) return std::nullopt;
  return view->toPacket();
}

ArdvexFECMemberID ArdvexFECParityPacketView::member(size_t i) const {
  // The dereference relies on i < manifestCount(); entry 3 starts at byte 24.
  return *ArdvexFECMemberID::read(manifestBytes, i * ArdvexFECMemberID::wireSize);
}

std::optional<ArdvexFECParityPacketView> ArdvexFECParityPacketView::parse(std::span<const uint8_t> bytes) {
  ByteReader r(bytes);
  ArdvexFECParityPacketView v;
  v.streamID = r.u32be();
  v.groupID = r.u32be();
  v.k = r.u8();
  v.m = r.u8();
  v.parityIndex = r.u8();
  v.blockBytes = r.u16be();
  // A short header is refused before k and blockBytes serve as lengths.
  if (!r.ok() || v.k == 0) return std::nullopt;
  const size_t manifestSize = size_t{v.k} * ArdvexFECMemberID::wireSize;
  // The sum is at most 255 * 8 + 65535 = 67575, so it cannot overflow. m = 0 is refused here too,
  // since no index is below 0.
  if (r.remaining() < manifestSize + v.blockBytes || v.parityIndex >= v.m) return std::nullopt;
  v.manifestBytes = r.bytes(manifestSize);
  v.parityBlock = r.bytes(v.blockBytes);
  return v;
}

size_t ArdvexFECParityPacketView::encodeTo(std::span<uint8_t> out) const {
  const size_t size = encodedSize();
  if (out.size() < size) return 0;
  // Limiting the writer to the exact size leaves the rest of a longer buffer untouched.
  ByteWriter w(out.first(size));
  writeHeader(w, streamID, groupID, k, m, parityIndex, blockBytes);
  w.bytes(manifestBytes);
  w.bytes(parityBlock);
  return size;
}

ArdvexFECParityPacket ArdvexFECParityPacketView::toPacket() const {
  ArdvexFECParityPacket p;
  p.streamID = streamID;
  p.groupID = groupID;
  p.k = k;
  p.m = m;
  p.parityIndex = parityIndex;
  p.blockBytes = blockBytes;
  p.manifest.reserve(manifestCount());
  for (size_t i = 0; i < manifestCount(); ++i) p.manifest.push_back(member(i));
  p.parityBlock.assign(parityBlock.begin(), parityBlock.end());
  return p;
}

}  // namespace ardvex::wire
