/*
 * Pins the precedence in routeUpdate: rows with a or b set expect fullAudioRoutes, and receive
 * decides between receiveRuntimeOnly and none once both are false.
 */
#include "ArdvexCore/policies/ArdvexControlHandshakeRoutePolicy.h"

#include <gtest/gtest.h>

namespace ardvex {
namespace {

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
    // Message prints bools as words, so the trace of the first row reads falsetruetrue.
    SCOPED_TRACE(testing::Message() << c.a << c.b << c.receive);
    EXPECT_EQ(ArdvexControlHandshakeRoutePolicy::routeUpdate(c.a, c.b, c.receive), c.expected);
  }
}

}  // namespace
}  // namespace ardvex
