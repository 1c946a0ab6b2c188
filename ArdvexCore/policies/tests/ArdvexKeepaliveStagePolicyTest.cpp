/*
 * Seconds are mapped to a keepalive stage, where each threshold belongs to the stage it opens, so
 * 4.999 is healthy and 5 is unstable.
 */
#include "ArdvexCore/policies/ArdvexKeepaliveStagePolicy.h"

#include <gtest/gtest.h>

#include <limits>

namespace ardvex {
namespace {

using ArdvexKeepaliveStagePolicy::Stage;

TEST(ArdvexKeepaliveStagePolicyTest, StageAtEachThresholdAndBeyond) {
  // NaN fails every ordered comparison, yet it must end as dead. A rule that returned dead only on
  // seconds >= 60 would miss it.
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
    // The same rows check isDead, which must be false for the other five stages.
    EXPECT_EQ(ArdvexKeepaliveStagePolicy::isDead(stage), expected == Stage::dead);
  }
}

}  // namespace
}  // namespace ardvex
