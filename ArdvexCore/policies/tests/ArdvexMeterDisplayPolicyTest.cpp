/*
 * Held peaks and new levels are merged index by index, keeping the larger value and the length of
 * the longer list.
 */
#include "ArdvexCore/policies/ArdvexMeterDisplayPolicy.h"

#include <cmath>
#include <limits>

#include <gtest/gtest.h>

#include "ArdvexCore/policies/tests/NotANumber.h"

namespace ardvex {
namespace {

using test::kNaNf;

TEST(ArdvexMeterDisplayPolicyTest, MergePeakLevels) {
  struct Case {
    const char* name;
    // Missing held entries count as 0 once a list is held, even an empty one, which is why -0.5
    // loses there.
    std::optional<std::vector<float>> held;
    std::vector<float> newLevels;
    std::vector<float> expected;
  } cases[] = {
      {"nothing held", std::nullopt, {0.5f, 0.2f}, {0.5f, 0.2f}},
      {"longer new extends", std::vector<float>{0.5f, 0.2f}, {0.1f, 0.9f, 0.3f}, {0.5f, 0.9f, 0.3f}},
      {"shorter new keeps the tail", std::vector<float>{0.5f, 0.2f}, {0.7f}, {0.7f, 0.2f}},
      {"empty new", std::vector<float>{0.5f}, {}, {0.5f}},
      {"empty held", std::vector<float>{}, {0.25f}, {0.25f}},
      {"a negative new level does not beat the zero fill", std::vector<float>{}, {-0.5f}, {0.0f}},
      {"new NaN is ignored", std::vector<float>{0.5f}, {kNaNf}, {0.5f}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ArdvexMeterDisplayPolicy::mergePeakLevels(c.held, c.newLevels), c.expected);
  }
}

TEST(ArdvexMeterDisplayPolicyTest, HeldNaNStays) {
  // No comparison with NaN is true, so the held value is not replaced, even by 0.9.
  const std::vector<float> newLevels = {0.9f};
  const auto merged = ArdvexMeterDisplayPolicy::mergePeakLevels(std::vector<float>{kNaNf}, newLevels);
  // Stops the test before merged[0] could read from an empty vector.
  ASSERT_EQ(merged.size(), 1u);
  // NaN is unequal to itself, so this case would fail under the EXPECT_EQ of the table above.
  EXPECT_TRUE(std::isnan(merged[0]));
}

}  // namespace
}  // namespace ardvex
