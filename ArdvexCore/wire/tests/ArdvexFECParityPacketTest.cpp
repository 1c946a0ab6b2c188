/*
 * Pins the wire layout of a parity packet: a 13-byte header, k manifest entries of 8 bytes each,
 * then blockBytes bytes of parity. One sample packet and its hand-written bytes serve the tests in
 * both directions, through the owning packet and through the view that parses a byte span. The
 * later tests damage or shorten those same bytes to find where decoding must refuse.
 */
#include "ArdvexCore/wire/ArdvexFECParityPacket.h"

#include <gtest/gtest.h>

namespace ardvex::wire {
namespace {

using Bytes = std::vector<uint8_t>;

// The counts must match the contents: k = 2 for the two manifest entries and blockBytes = 4 for
// the four parity bytes. A field added here needs its bytes in kSampleParityBytes too.
ArdvexFECParityPacket sample() {
  ArdvexFECParityPacket p;
  p.streamID = 0x0A0B0C0D;
  p.groupID = 0x00000102;
  p.k = 2;
  p.m = 3;
  p.parityIndex = 1;
  p.blockBytes = 4;
  p.manifest = {{0x11223344, 0x0001, 0x0002}, {0x11223345, 0x0100, 0x0000}};
  p.parityBlock = {0xDE, 0xAD, 0xBE, 0xEF};
  return p;
}

const Bytes kSampleParityBytes = {
    0x0A, 0x0B, 0x0C, 0x0D,                          // streamID
    0x00, 0x00, 0x01, 0x02,                          // groupID
    0x02,                                            // k
    0x03,                                            // m
    0x01,                                            // parityIndex
    0x00, 0x04,                                      // blockBytes
    0x11, 0x22, 0x33, 0x44, 0x00, 0x01, 0x00, 0x02,  // manifest[0]: sequence, channelOffset, frameOffset
    0x11, 0x22, 0x33, 0x45, 0x01, 0x00, 0x00, 0x00,  // manifest[1]
    0xDE, 0xAD, 0xBE, 0xEF,                          // parityBlock
};

TEST(ArdvexFECParityPacketTest, EncodesTheBigEndianLayout) {
  const Bytes bytes = sample().encode();
  // The header takes 13 bytes, the two manifest entries 2 * 8 = 16 and the parity block 4, 33 in
  // all.
  EXPECT_EQ(bytes.size(), 13u + 16u + 4u);
  EXPECT_EQ(bytes, kSampleParityBytes);
}

TEST(ArdvexFECParityPacketTest, DecodesWithOrWithoutTrailingBytes) {
  EXPECT_EQ(ArdvexFECParityPacket::decode(kSampleParityBytes), sample());
  Bytes longer = kSampleParityBytes;
  longer.insert(longer.end(), {0x99, 0x98});
  EXPECT_EQ(ArdvexFECParityPacket::decode(longer), sample());

  auto view = ArdvexFECParityPacketView::parse(kSampleParityBytes);
  ASSERT_TRUE(view);
  EXPECT_EQ(view->manifestCount(), 2u);
  EXPECT_EQ(view->member(1), (ArdvexFECMemberID{0x11223345, 0x0100, 0}));
  EXPECT_EQ(view->toPacket(), sample());
  // The buffer is larger than the packet, so the result must be the 33 bytes written and not the
  // buffer's size.
  Bytes out(40, 0);
  EXPECT_EQ(view->encodeTo(out), kSampleParityBytes.size());
  EXPECT_TRUE(std::equal(kSampleParityBytes.begin(), kSampleParityBytes.end(), out.begin()));
  // One byte short: the call must return 0 and leave the 0x77 fill untouched, with no partial
  // packet written.
  Bytes tooSmall(kSampleParityBytes.size() - 1, 0x77);
  EXPECT_EQ(view->encodeTo(tooSmall), 0u);
  EXPECT_EQ(tooSmall, Bytes(kSampleParityBytes.size() - 1, 0x77));
}

TEST(ArdvexFECParityPacketTest, EveryTruncationFails) {
  // The loop ends at 32 bytes, one short of the whole packet, so each cut inside the header,
  // manifest or parity block is tried.
  for (size_t n = 0; n < kSampleParityBytes.size(); ++n) {
    SCOPED_TRACE(n);
    std::span<const uint8_t> prefix(kSampleParityBytes.data(), n);
    EXPECT_EQ(ArdvexFECParityPacket::decode(prefix), std::nullopt);
    EXPECT_EQ(ArdvexFECParityPacketView::parse(prefix), std::nullopt);
  }
}

TEST(ArdvexFECParityPacketTest, RefusesInconsistentHeaders) {
  // Each case overwrites one byte of the sample: offset 8 is k, 9 is m, 10 is parityIndex and 12
  // is the low byte of blockBytes. With k = 3 the packet would need 13 + 24 + 4 = 41 bytes, but
  // only 33 are there.
  struct Case {
    const char* name;
    size_t offset;
    uint8_t value;
    bool ok;
  } cases[] = {
      {"k = 0", 8, 0, false},
      {"m = 0", 9, 0, false},
      {"parityIndex = m", 10, 3, false},
      {"parityIndex above m", 10, 200, false},
      {"parityIndex m - 1", 10, 2, true},
      {"blockBytes one more than present", 12, 5, false},
      {"blockBytes smaller leaves trailing bytes", 12, 3, true},
      {"k one more than present", 8, 3, false},
      {"k + m above 256 still decodes", 9, 0xFF, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Bytes bytes = kSampleParityBytes;
    bytes[c.offset] = c.value;
    EXPECT_EQ(ArdvexFECParityPacket::decode(bytes).has_value(), c.ok);
  }
  // k = 255 with m = 255 decodes too when the bytes are there.
  Bytes wide = {0, 0, 0, 1, 0, 0, 0, 2, 255, 255, 254, 0, 1};
  // Adds 255 manifest entries of 8 bytes and one parity byte to the 13 header bytes, 2054 in all.
  // The header's parityIndex 254 is the highest that m = 255 allows.
  wide.resize(wide.size() + 255 * 8 + 1, 0x42);
  auto packet = ArdvexFECParityPacket::decode(wide);
  ASSERT_TRUE(packet);
  EXPECT_EQ(packet->manifest.size(), 255u);
  EXPECT_EQ(packet->parityBlock, Bytes{0x42});
}

}  // namespace
}  // namespace ardvex::wire
