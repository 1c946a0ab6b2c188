#include "ArdvexCore/policies/ArdvexKeepaliveStagePolicy.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "ArdvexCore/policies/ArdvexControlHandshakeRoutePolicy.h"
#include "ArdvexCore/policies/ArdvexControlIdentityMatchPolicy.h"

namespace ardvex {
namespace {

using ArdvexKeepaliveStagePolicy::Stage;

TEST(ArdvexKeepaliveStagePolicyTest, StageAtEachThresholdAndBeyond) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double infinity = std::numeric_limits<double>::infinity();
  const std::pair<double, Stage> cases[] = {
      {-1, Stage::healthy},     {0, Stage::healthy},      {4.999, Stage::healthy},
      {5, Stage::unstable},     {9.999, Stage::unstable}, {10, Stage::degraded},
      {19.999, Stage::degraded}, {20, Stage::warning},    {39.999, Stage::warning},
      {40, Stage::critical},    {59.9, Stage::critical},  {60, Stage::dead},
      {3600, Stage::dead},      {infinity, Stage::dead},  {nan, Stage::dead},
      {-infinity, Stage::healthy},
  };
  for (const auto& [seconds, expected] : cases) {
    SCOPED_TRACE(seconds);
    const Stage stage = ArdvexKeepaliveStagePolicy::stage(seconds);
    EXPECT_EQ(stage, expected);
    EXPECT_EQ(ArdvexKeepaliveStagePolicy::isDead(stage), expected == Stage::dead);
  }
}

TEST(ArdvexControlHandshakeRoutePolicyTest, FullRoutesWinOverReceiveRuntime) {
  using ArdvexControlHandshakeRoutePolicy::RouteUpdate;
  struct Case {
    bool a, b, receive;
    RouteUpdate expected;
  } cases[] = {
      {false, true, true, RouteUpdate::fullAudioRoutes},   {true, false, false, RouteUpdate::fullAudioRoutes},
      {true, true, true, RouteUpdate::fullAudioRoutes},    {false, false, true, RouteUpdate::receiveRuntimeOnly},
      {false, false, false, RouteUpdate::none},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.a << c.b << c.receive);
    EXPECT_EQ(ArdvexControlHandshakeRoutePolicy::routeUpdate(c.a, c.b, c.receive), c.expected);
  }
}

TEST(ArdvexControlIdentityMatchPolicyTest, MatchesOnlyAStoredEqualIdentifier) {
  using ArdvexControlIdentityMatchPolicy::matchesIdentifier;
  EXPECT_FALSE(matchesIdentifier<std::string>(std::nullopt, "device-1"));
  EXPECT_TRUE(matchesIdentifier<std::string>("device-1", "device-1"));
  EXPECT_FALSE(matchesIdentifier<std::string>("device-1", "device-2"));
  EXPECT_FALSE(matchesIdentifier<std::string>("device-1", "DEVICE-1"));  // exact equality, no case folding
  EXPECT_TRUE(matchesIdentifier<uint64_t>(42u, 42u));
  EXPECT_FALSE(matchesIdentifier<uint64_t>(std::nullopt, 0u));
}

}  // namespace
}  // namespace ardvex
