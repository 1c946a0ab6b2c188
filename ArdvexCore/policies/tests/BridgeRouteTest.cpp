/*
 * Checks that each bridge route converts to its exact text and back, and that near misses in case
 * or spacing decode to nothing.
 */
#include "ArdvexCore/policies/BridgeRoute.h"

#include <gtest/gtest.h>

#include <unordered_set>

namespace ardvex {
namespace {

TEST(BridgeRouteTest, RawTextsRoundTripAndNothingElseDecodes) {
  const std::pair<BridgeRoute, const char*> cases[] = {
      {BridgeRoute::disconnected, "Disconnected"}, {BridgeRoute::checking, "Checking"}, {BridgeRoute::direct, "Direct"}};
  for (const auto& [route, raw] : cases) {
    SCOPED_TRACE(raw);
    EXPECT_EQ(rawValue(route), raw);
    EXPECT_EQ(bridgeRouteFromRawValue(raw), route);
  }
  for (const char* other : {"direct", "DIRECT", " Direct", "", "Connected"}) {
    SCOPED_TRACE(other);
    EXPECT_FALSE(bridgeRouteFromRawValue(other));
  }
  // The set drops duplicates, so a size of 3 proves three distinct routes in the list.
  EXPECT_EQ(std::unordered_set<BridgeRoute>(kAllBridgeRoutes.begin(), kAllBridgeRoutes.end()).size(), 3u);
}

}  // namespace
}  // namespace ardvex
