/*
 * Checks how a sender turns a group of payloads into parity packets, both through the static
 * makeParityPackets and through a reusable encoder. Payloads differ in length, so they are framed
 * to one block size, the longest payload plus 2 bytes, before Reed-Solomon coding; a manifest in
 * each packet identifies the members. Expected parity is computed here from the framing and the
 * code directly. With the reusable form, build comes first, and packetCount and packet then
 * describe the latest group.
 */
#include "ArdvexCore/wire/ArdvexTransmitFEC.h"

#include <random>

#include <gtest/gtest.h>

#include "ArdvexCore/wire/ArdvexFECFraming.h"
#include "ArdvexCore/wire/ArdvexReedSolomon.h"
#include "testsupport/AllocationCounter.h"

namespace ardvex::wire {
namespace {

using Bytes = std::vector<uint8_t>;

std::vector<Bytes> randomPayloads(std::initializer_list<size_t> sizes, std::mt19937& rng) {
  std::vector<Bytes> payloads;
  for (size_t size : sizes) {
    Bytes p(size);
    for (auto& b : p) b = static_cast<uint8_t>(rng());
    payloads.push_back(std::move(p));
  }
  return payloads;
}

// Gives each payload a consecutive sequence number, a second ID field that grows by 16, and a
// third of 0. The 32-bit addition wraps, so a first sequence of 0xFFFFFFFE gives member 2 the
// number 0.
std::vector<ArdvexTransmitFEC::Member> membersOf(const std::vector<Bytes>& payloads, uint32_t firstSequence) {
  std::vector<ArdvexTransmitFEC::Member> members;
  for (size_t i = 0; i < payloads.size(); ++i) {
    members.push_back({{firstSequence + static_cast<uint32_t>(i), static_cast<uint16_t>(i * 16), 0}, payloads[i]});
  }
  return members;
}

TEST(ArdvexTransmitFECTest, BuildsOnePacketPerParityBlock) {
  std::mt19937 rng(1);
  auto payloads = randomPayloads({10, 300, 25}, rng);
  auto members = membersOf(payloads, 77);
  auto packets = ArdvexTransmitFEC::makeParityPackets(members, 5, 9, {3, 2});
  ASSERT_TRUE(packets);
  ASSERT_EQ(packets->size(), 2u);

  // The parity of the framed members, computed here from the code directly.
  std::vector<Bytes> framed;
  // The encoder refuses blocks of unequal length, so the 10- and 25-byte payloads are framed to
  // the same 300 + 2 = 302 bytes as the longest.
  for (const auto& p : payloads) framed.push_back(*ArdvexFECFraming::frame(p, 302));
  auto parity = ArdvexReedSolomon::make(3, 2)->encode(framed, 302);
  ASSERT_TRUE(parity);

  for (uint8_t r = 0; r < 2; ++r) {
    // The plus promotes the uint8_t to int; without it the trace would print a character instead
    // of a number.
    SCOPED_TRACE(+r);
    const auto& packet = (*packets)[r];
    EXPECT_EQ(packet.streamID, 5u);
    EXPECT_EQ(packet.groupID, 9u);
    EXPECT_EQ(packet.k, 3);
    EXPECT_EQ(packet.m, 2);
    EXPECT_EQ(packet.parityIndex, r);
    EXPECT_EQ(packet.blockBytes, 302);  // longest payload + 2
    EXPECT_EQ(packet.manifest, (std::vector<ArdvexFECMemberID>{{77, 0, 0}, {78, 16, 0}, {79, 32, 0}}));
    EXPECT_EQ(packet.parityBlock, (*parity)[r]);
  }
}

// What the receiver does: lose members, decode from parity, unframe.
TEST(ArdvexTransmitFECTest, ParityRebuildsLostMembers) {
  std::mt19937 rng(2);
  auto payloads = randomPayloads({40, 1305, 0, 700, 1, 1305, 99, 1000}, rng);
  auto members = membersOf(payloads, 0xFFFFFFFE);  // sequences wrap inside the group
  auto packets = ArdvexTransmitFEC::makeParityPackets(members, 1, 2, ArdvexFECProfile::defaultProfile);
  ASSERT_TRUE(packets);
  ASSERT_EQ(packets->size(), 3u);
  const size_t blockBytes = (*packets)[0].blockBytes;
  EXPECT_EQ(blockBytes, 1307u);
  EXPECT_EQ((*packets)[0].manifest[2].sequence, 0u);

  std::vector<ArdvexReedSolomon::Received> received;
  // Members 1, 2 and 5 are left out, as many as there are parity blocks. Five framed members and
  // three parity blocks give the eight entries the decoder needs. The survivors must be framed to
  // the sender's block size, or their bytes would not line up with the parity.
  for (int i : {0, 3, 4, 6, 7}) received.push_back({i, *ArdvexFECFraming::frame(payloads[i], blockBytes)});
  for (const auto& packet : *packets) received.push_back({8 + packet.parityIndex, packet.parityBlock});
  auto data = ArdvexReedSolomon::make(8, 3)->decode(received, blockBytes);
  ASSERT_TRUE(data);
  // A rebuilt block is 1307 bytes long whatever the payload was, and unframe restores the real
  // length. Member 2 must come back as an empty payload, not as a failure.
  for (int lost : {1, 2, 5}) EXPECT_EQ(ArdvexFECFraming::unframe((*data)[lost]), payloads[lost]) << lost;
}

TEST(ArdvexTransmitFECTest, RefusesGroupsItCannotCode) {
  std::mt19937 rng(3);
  auto three = randomPayloads({1, 2, 3}, rng);
  EXPECT_FALSE(ArdvexTransmitFEC::makeParityPackets(membersOf(three, 0), 1, 1, {2, 1}));  // count differs from k
  EXPECT_FALSE(ArdvexTransmitFEC::makeParityPackets(membersOf(three, 0), 1, 1, {3, 0}));  // refused shape
  // 3 + 254 = 257 is one more than the code can index.
  EXPECT_FALSE(ArdvexTransmitFEC::makeParityPackets(membersOf(three, 0), 1, 1, {3, 254}));
  // Here the member count does equal k, so the refusal has to come from the shape itself.
  EXPECT_FALSE(ArdvexTransmitFEC::makeParityPackets({}, 1, 1, {0, 1}));

  // blockBytes must fit 16 bits: a 65533-byte member is the longest.
  auto fits = randomPayloads({65533}, rng);
  // 65533 + 2 = 65535 still fits the field; one byte more makes 65536, which does not.
  auto packets = ArdvexTransmitFEC::makeParityPackets(membersOf(fits, 0), 1, 1, {1, 1});
  ASSERT_TRUE(packets);
  EXPECT_EQ((*packets)[0].blockBytes, 65535);
  auto tooLong = randomPayloads({65534}, rng);
  EXPECT_FALSE(ArdvexTransmitFEC::makeParityPackets(membersOf(tooLong, 0), 1, 1, {1, 1}));
}

TEST(ArdvexTransmitFECTest, ReusedEncoderMatchesTheStaticForm) {
  std::mt19937 rng(4);
  ArdvexTransmitFEC encoder;
  const std::pair<std::vector<Bytes>, ArdvexFECProfile> groups[] = {
      {randomPayloads({500, 20, 30, 40, 50, 60, 70, 1200}, rng), {8, 3}},
      {randomPayloads({5, 6}, rng), {2, 1}},  // a smaller group after a larger one
      {randomPayloads({900, 20, 30, 40, 50, 60, 70, 80}, rng), {8, 3}},
  };
  uint32_t groupID = 0;
  // One encoder serves groups of 3, 1 and 3 packets with block sizes 1202, 8 and 902. Leftover
  // bytes or packets from an earlier group would show as a difference from the static form, which
  // starts afresh each time.
  for (const auto& [payloads, profile] : groups) {
    SCOPED_TRACE(groupID);
    auto members = membersOf(payloads, groupID * 100);
    auto expected = ArdvexTransmitFEC::makeParityPackets(members, 3, groupID, profile);
    ASSERT_TRUE(expected);
    ASSERT_TRUE(encoder.build(members, 3, groupID, profile));
    ASSERT_EQ(encoder.packetCount(), expected->size());
    for (size_t r = 0; r < expected->size(); ++r) {
      EXPECT_EQ(encoder.packet(r).toPacket(), (*expected)[r]);
      // The caller supplies a buffer of encodedSize bytes, and the bytes written must match those
      // of the owning packet's encode.
      Bytes wire(encoder.packet(r).encodedSize());
      encoder.packet(r).encodeTo(wire);
      EXPECT_EQ(wire, (*expected)[r].encode());
    }
    ++groupID;
  }
  // A refused build must also drop the previous group's packets, so that a caller cannot send them
  // again by mistake.
  EXPECT_FALSE(encoder.build({}, 3, 0, {8, 3}));
  EXPECT_EQ(encoder.packetCount(), 0u);
}

// Regression: a change of group shape rebuilt the code, allocating on the
// sending thread, each time one instance switched between streams whose
// parity counts differ.
TEST(ArdvexTransmitFECTest, SwitchingShapesBuildsWithoutAllocating) {
  std::mt19937 rng(5);
  auto payloads = randomPayloads({1305, 20, 300, 40, 1000, 60, 70, 80}, rng);
  auto members = membersOf(payloads, 0);
  ArdvexTransmitFEC encoder;
  const ArdvexFECProfile shapes[] = {{8, 3}, {8, 2}, {8, 3}, {8, 2}, {8, 3}};
  // Starts after the payloads, members and encoder exist, so their own allocations are not
  // counted. No warm-up build runs before it: the first use of each shape must be free of
  // allocations too.
  test::AllocationCounter counter;
  for (const auto& profile : shapes) {
    ASSERT_TRUE(encoder.build(members, 1, 2, profile));
    EXPECT_EQ(encoder.packetCount(), profile.m);
  }
  EXPECT_EQ(counter.count(), 0u);
}

}  // namespace
}  // namespace ardvex::wire
