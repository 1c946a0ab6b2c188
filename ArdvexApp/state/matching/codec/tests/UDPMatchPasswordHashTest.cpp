/*
 * Checks udpMatchPasswordHash against fixed digests and against itself: spellings that normalise
 * alike share one hash, and blank ones have none.
 */
#include "ArdvexApp/state/matching/codec/UDPMatchPasswordHash.h"

#include <gtest/gtest.h>

namespace ardvex::app {
namespace {

TEST(UDPMatchPasswordHashTest, HashesTheNormalisedPasswordOrNothing) {
  // The blanks and the newline are trimmed and the S lowered, so this is the digest of "secret".
  EXPECT_EQ(udpMatchPasswordHash("  Secret\n"), "2bb1b87d13acad6621975845e70f331de99e587ba9d7a8235e210fccde5a0411");
  EXPECT_EQ(udpMatchPasswordHash("hunter2"), "f5234887666b75f0d56de6bb538e9ab37a0199bc649bb4a1fd36a0a3c64f0a21");
  EXPECT_EQ(udpMatchPasswordHash("   "), std::nullopt);
  EXPECT_EQ(udpMatchPasswordHash(""), std::nullopt);
  // Capital sigma lowers to σ everywhere, final position included.
  EXPECT_EQ(udpMatchPasswordHash("ΣΑΣ"), udpMatchPasswordHash("σασ"));
  EXPECT_EQ(udpMatchPasswordHash("HUNTER2 "), udpMatchPasswordHash("hunter2"));
}

}  // namespace
}  // namespace ardvex::app
