/*
 * A match needs a stored identifier that equals the given one, tried here with strings and with
 * uint64_t.
 */
#include "ArdvexCore/policies/ArdvexControlIdentityMatchPolicy.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

namespace ardvex {
namespace {

TEST(ArdvexControlIdentityMatchPolicyTest, MatchesOnlyAStoredEqualIdentifier) {
  using ArdvexControlIdentityMatchPolicy::matchesIdentifier;
  // std::nullopt carries no value type, so the type is named explicitly.
  EXPECT_FALSE(matchesIdentifier<std::string>(std::nullopt, "device-1"));
  EXPECT_TRUE(matchesIdentifier<std::string>("device-1", "device-1"));
  EXPECT_FALSE(matchesIdentifier<std::string>("device-1", "device-2"));
  EXPECT_FALSE(matchesIdentifier<std::string>("device-1", "DEVICE-1"));  // exact equality, no case folding
  EXPECT_TRUE(matchesIdentifier<uint64_t>(42u, 42u));
  // Zero is what a defaulted number would hold, so this tells a missing identifier from a stored
  // 0.
  EXPECT_FALSE(matchesIdentifier<uint64_t>(std::nullopt, 0u));
}

}  // namespace
}  // namespace ardvex
