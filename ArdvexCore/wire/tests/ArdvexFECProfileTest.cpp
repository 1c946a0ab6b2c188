/*
 * Checks the rules around a (k, m) pair: which shapes make accepts, when two sides agree on one,
 * its two-byte form, and the limits on payload size and parity count that go with it. The cases
 * sit on both sides of each limit. Only make is expected to validate; read hands back whatever two
 * bytes it finds.
 */
#include "ArdvexCore/wire/ArdvexFECProfile.h"

#include <gtest/gtest.h>

namespace ardvex::wire {
namespace {

TEST(ArdvexFECProfileTest, MakeAcceptsOnlyShapesTheCodeAccepts) {
  // Both numbers must be at least 1 and their sum at most 256: 255 + 1 and 128 + 128 pass, while
  // 200 + 57 = 257 fails. The arguments are int, so negative and oversized values arrive
  // unwrapped.
  struct Case {
    int k, m;
    bool ok;
  } cases[] = {{1, 1, true},   {8, 3, true},    {255, 1, true},  {128, 128, true}, {1, 255, true},
               {0, 3, false},  {3, 0, false},   {200, 57, false}, {-1, 5, false},  {5, -1, false},
               {256, 1, false}, {1000, 1, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << "(" << c.k << ", " << c.m << ")");
    auto profile = ArdvexFECProfile::make(c.k, c.m);
    ASSERT_EQ(profile.has_value(), c.ok);
    if (profile) {
      EXPECT_EQ(profile->k, c.k);
      EXPECT_EQ(profile->m, c.m);
    }
  }
  EXPECT_EQ(ArdvexFECProfile::defaultProfile, (ArdvexFECProfile{8, 3}));
}

TEST(ArdvexFECProfileTest, NegotiateNeedsTwoEqualProfiles) {
  const ArdvexFECProfile a{8, 3};
  EXPECT_EQ(ArdvexFECProfile::negotiate(a, ArdvexFECProfile{8, 3}), a);
  // Differing profiles are not merged to the smaller one; any difference in k or m means no
  // profile at all.
  EXPECT_EQ(ArdvexFECProfile::negotiate(a, ArdvexFECProfile{8, 2}), std::nullopt);
  EXPECT_EQ(ArdvexFECProfile::negotiate(a, ArdvexFECProfile{4, 3}), std::nullopt);
  EXPECT_EQ(ArdvexFECProfile::negotiate(a, std::nullopt), std::nullopt);
  EXPECT_EQ(ArdvexFECProfile::negotiate(std::nullopt, a), std::nullopt);
  EXPECT_EQ(ArdvexFECProfile::negotiate(std::nullopt, std::nullopt), std::nullopt);
}

TEST(ArdvexFECProfileTest, BytesAndReadAreUncheckedPairs) {
  EXPECT_EQ((ArdvexFECProfile{8, 3}.bytes()), (std::array<uint8_t, 2>{8, 3}));
  const uint8_t bytes[] = {9, 0, 0, 7};
  EXPECT_EQ(ArdvexFECProfile::read(bytes, 1), (ArdvexFECProfile{0, 0}));  // not a valid shape, still read
  EXPECT_EQ(ArdvexFECProfile::read(bytes, 2), (ArdvexFECProfile{0, 7}));
  // Offset 3 leaves one byte of the four, and a profile needs two.
  EXPECT_EQ(ArdvexFECProfile::read(bytes, 3), std::nullopt);
  EXPECT_EQ(ArdvexFECProfile::read(bytes, 4), std::nullopt);
  EXPECT_EQ(ArdvexFECProfile::read(bytes, 99), std::nullopt);
}

TEST(ArdvexFECProfileTest, MemberPayloadLimit) {
  // The limit is 1452 - (8 * k + 83), so k = 8 gives 1452 - 147 = 1305. Values of k below 1 count
  // as 1, which gives 1361.
  EXPECT_EQ(ArdvexFECProfile::maxMemberPayload(8), 1305);
  EXPECT_EQ(ArdvexFECProfile::maxMemberPayload(1), 1361);
  EXPECT_EQ(ArdvexFECProfile::maxMemberPayload(0), 1361);
  EXPECT_EQ(ArdvexFECProfile::maxMemberPayload(-4), 1361);
  // This comes to 1452 - 2123 = -671, so the result can be negative and has to stay signed.
  EXPECT_EQ(ArdvexFECProfile::maxMemberPayload(255), 1452 - (8 * 255 + 83));
}

TEST(ArdvexFECProfileTest, ParityCountCapsByChannelsAndCodec) {
  // With pcm set, more than 64 channels gives 0, while 64 still gets up to 3. Without it the cap
  // falls from 3 at one channel to 2 at 65. A channel count of zero or less caps at 2 in either
  // mode, and a smaller request is kept as it is.
  struct Case {
    int channels;
    bool pcm;
    uint8_t requested, expected;
  } cases[] = {
      {65, true, 3, 0},  {128, true, 3, 0},  {64, true, 3, 3},  {64, true, 5, 3},  {1, false, 3, 3},
      {1, false, 1, 1},  {65, false, 3, 2},  {100, false, 1, 1}, {0, false, 3, 2}, {0, true, 3, 2},
      {-2, false, 3, 2}, {16, false, 0, 0},
  };
  for (const auto& c : cases) {
    // The unary plus makes the uint8_t print as a number instead of a character.
    SCOPED_TRACE(::testing::Message() << c.channels << " channels, pcm " << c.pcm << ", requested " << +c.requested);
    EXPECT_EQ(ArdvexFECProfile::cappedParityCount(c.channels, c.pcm, c.requested), c.expected);
  }
}

}  // namespace
}  // namespace ardvex::wire
