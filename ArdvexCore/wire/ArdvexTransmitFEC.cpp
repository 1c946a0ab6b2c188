/*
 * Turns the member payloads of one group into equal blocks, computes their parity and presents
 * each parity block as a packet view. build does the work in buffers kept between calls, and
 * packet only describes what the last build left there, so it needs a successful build first and
 * its view is good until the next one. makeParityPackets runs both on a temporary encoder.
 */
#include "ArdvexCore/wire/ArdvexTransmitFEC.h"

#include <algorithm>
#include <cassert>

#include "ArdvexCore/wire/ArdvexFECFraming.h"
#include "ArdvexCore/wire/ArdvexGaloisField.h"
#include "ArdvexCore/wire/ByteWriter.h"

namespace ardvex::wire {

namespace {

// Shapes kept built: the reserved one, its parity count capped to 2 (the
// cap for streams of more than 64 channels), and room for two more.
constexpr size_t kCachedTransmitShapes = 4;

}  // namespace

// With m = 4 this warms (k, 4) and (k, 2); with m of 2 or less both entries are the same shape and
// the second is just a cache hit.
ArdvexTransmitFEC::ArdvexTransmitFEC(ArdvexFECProfile reserveFor)
    : codes_(kCachedTransmitShapes, {{reserveFor.k, reserveFor.m}, {reserveFor.k, std::min<int>(reserveFor.m, 2)}}) {
  (void)ArdvexGaloisField::bestKernel();  // decided once, here rather than on the first build
  const size_t k = reserveFor.k;
  const size_t m = reserveFor.m;
  // The clamp to 0 keeps a negative payload limit from becoming a huge size_t.
  const size_t blockBytes = static_cast<size_t>(std::max(ArdvexFECProfile::maxMemberPayload(reserveFor.k), 0)) +
                            ArdvexFECFraming::lengthPrefixBytes;
  blocks_.reserve((k + m) * blockBytes);
  manifest_.reserve(k * ArdvexFECMemberID::wireSize);
  dataSpans_.reserve(k);
  paritySpans_.reserve(m);
}

bool ArdvexTransmitFEC::build(std::span<const Member> members, uint32_t streamID, uint32_t groupID,
                              ArdvexFECProfile profile) {
  // Cleared first, so that a build that fails leaves no packets on offer.
  packetCount_ = 0;
  if (members.size() != profile.k) return false;
  const ArdvexReedSolomon* code = codes_.code(profile.k, profile.m);
  if (!code) return false;
  size_t longest = 0;
  for (const Member& member : members) longest = std::max(longest, member.payload.size());
  const size_t blockBytes = longest + ArdvexFECFraming::lengthPrefixBytes;
  // The length travels as a uint16_t, so 65535 is the largest that survives the cast below.
  if (blockBytes >= 65536) return false;

  const size_t k = profile.k;
  const size_t m = profile.m;
  // Resizing may move the storage, so the spans are taken only afterwards. Data blocks come first:
  // with k = 4 and m = 2, parity block 1 is block 5.
  blocks_.resize((k + m) * blockBytes);
  dataSpans_.clear();
  paritySpans_.clear();
  for (size_t i = 0; i < k; ++i) {
    std::span<uint8_t> block(blocks_.data() + i * blockBytes, blockBytes);
    ArdvexFECFraming::frameInto(members[i].payload, block);
    dataSpans_.push_back(block);
  }
  for (size_t r = 0; r < m; ++r) paritySpans_.emplace_back(blocks_.data() + (k + r) * blockBytes, blockBytes);
  if (!code->encodeInto(dataSpans_, blockBytes, paritySpans_)) return false;

  manifest_.resize(k * ArdvexFECMemberID::wireSize);
  ByteWriter w(manifest_);
  // Written in member order, so entry i names the member in data block i.
  for (const Member& member : members) member.id.write(w);

  streamID_ = streamID;
  groupID_ = groupID;
  profile_ = profile;
  blockBytes_ = static_cast<uint16_t>(blockBytes);
  packetCount_ = m;
  return true;
}

ArdvexFECParityPacketView ArdvexTransmitFEC::packet(size_t parityIndex) const {
  assert(parityIndex < packetCount_);
  ArdvexFECParityPacketView v;
  v.streamID = streamID_;
  v.groupID = groupID_;
  v.k = profile_.k;
  v.m = profile_.m;
  v.parityIndex = static_cast<uint8_t>(parityIndex);
  v.blockBytes = blockBytes_;
  v.manifestBytes = manifest_;
  v.parityBlock = paritySpans_[parityIndex];
  return v;
}

std::optional<std::vector<ArdvexFECParityPacket>> ArdvexTransmitFEC::makeParityPackets(
    std::span<const Member> members, uint32_t streamID, uint32_t groupID, ArdvexFECProfile profile) {
  ArdvexTransmitFEC encoder(profile);
  // The encoder and its buffers end with this call, so each view is converted by toPacket before
  // it is returned.
  if (!encoder.build(members, streamID, groupID, profile)) return std::nullopt;
  std::vector<ArdvexFECParityPacket> packets;
  packets.reserve(encoder.packetCount());
  for (size_t r = 0; r < encoder.packetCount(); ++r) packets.push_back(encoder.packet(r).toPacket());
  return packets;
}

}  // namespace ardvex::wire
