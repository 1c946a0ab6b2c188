/*
 * Checks two byte forms: an eight-byte member identifier, and a block made of a two-byte
 * big-endian length, the payload and zero padding. The expected bytes are spelled out by hand, so
 * a changed byte or field order fails even when writer and reader still agree with each other.
 * Blocks go from frame to unframe, and unframe also gets hand-made blocks with lengths that do not
 * fit.
 */
#include "ArdvexCore/wire/ArdvexFECFraming.h"
#include "ArdvexCore/wire/ArdvexFECMemberID.h"

#include <gtest/gtest.h>

namespace ardvex::wire {
namespace {

using Bytes = std::vector<uint8_t>;

TEST(ArdvexFECMemberIDTest, WireFormIsBigEndian) {
  const ArdvexFECMemberID id{0x01020304, 0x0506, 0x0708};
  // The byte already present shows that append adds to the vector instead of replacing it, and
  // puts the identifier at a nonzero offset for the reads below.
  Bytes bytes = {0xEE};
  id.append(bytes);
  EXPECT_EQ(bytes, (Bytes{0xEE,                    // what was there before
                          0x01, 0x02, 0x03, 0x04,  // sequence
                          0x05, 0x06,              // channelOffset
                          0x07, 0x08}));           // frameOffset
  EXPECT_EQ(ArdvexFECMemberID::read(bytes, 1), id);
  EXPECT_EQ(ArdvexFECMemberID::read(bytes, 2), std::nullopt);   // 7 bytes left
  // The vector holds 9 bytes, so an unsigned size minus offset would wrap to a huge count here
  // unless the offset is compared first.
  EXPECT_EQ(ArdvexFECMemberID::read(bytes, 10), std::nullopt);  // offset past the end
  EXPECT_EQ(std::hash<ArdvexFECMemberID>{}(id), std::hash<ArdvexFECMemberID>{}(*ArdvexFECMemberID::read(bytes, 1)));
  EXPECT_NE(id, (ArdvexFECMemberID{0x01020304, 0x0506, 0x0709}));
}

TEST(ArdvexFECFramingTest, FramesWithLengthAndZeroPadding) {
  auto block = ArdvexFECFraming::frame(Bytes{0xAA, 0xBB}, 6);
  ASSERT_TRUE(block);
  EXPECT_EQ(*block, (Bytes{0x00, 0x02,    // length 2, big-endian
                           0xAA, 0xBB,    // payload
                           0x00, 0x00}));  // padding
  EXPECT_EQ(ArdvexFECFraming::unframe(*block), (Bytes{0xAA, 0xBB}));
  // The longest payload of a group fills its block exactly; an empty one is
  // just the length.
  EXPECT_EQ(ArdvexFECFraming::frame(Bytes{1, 2, 3, 4}, 6), (Bytes{0, 4, 1, 2, 3, 4}));
  EXPECT_EQ(ArdvexFECFraming::frame(Bytes{}, 3), (Bytes{0, 0, 0}));
  // Five payload bytes and two length bytes need 7, one more than the block has.
  EXPECT_EQ(ArdvexFECFraming::frame(Bytes(5, 1), 6), std::nullopt);
  EXPECT_EQ(ArdvexFECFraming::frame(Bytes{}, 1), std::nullopt);

  // 65535 is the largest length two bytes can hold, so the block is 65535 + 2 = 65537 bytes.
  Bytes largest(65535, 0x5C);
  auto big = ArdvexFECFraming::frame(largest, 65537);
  ASSERT_TRUE(big);
  EXPECT_EQ((*big)[0], 0xFF);
  EXPECT_EQ((*big)[1], 0xFF);
  EXPECT_EQ(ArdvexFECFraming::unframe(*big), largest);
  // The block has room for 65536 + 2 bytes, so it is the length field that forces the refusal.
  EXPECT_EQ(ArdvexFECFraming::frame(Bytes(65536, 0), 70000), std::nullopt);
}

TEST(ArdvexFECFramingTest, UnframeChecksTheLengthAgainstTheBlock) {
  struct Case {
    const char* name;
    Bytes block;
    std::optional<Bytes> payload;
  } cases[] = {
      {"empty block", {}, std::nullopt},
      {"one byte", {0x00}, std::nullopt},
      {"length only", {0x00, 0x00}, Bytes{}},
      {"length past the block", {0x00, 0x03, 1, 2}, std::nullopt},
      {"high length byte counts", {0x01, 0x00, 1, 2, 3}, std::nullopt},
      {"padding is not checked", {0x00, 0x01, 9, 0xFF, 0xFF}, Bytes{9}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ArdvexFECFraming::unframe(c.block), c.payload);
  }
}

}  // namespace
}  // namespace ardvex::wire
