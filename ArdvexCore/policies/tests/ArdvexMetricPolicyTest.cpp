/*
 * Metric values become grades, raw integers become grades, and counts become percentages. A grade
 * gets worse as the value grows, with steps at 10, 20 and 30. The raw values 0 to 3 follow the
 * same order from good to bad.
 */
#include "ArdvexCore/policies/ArdvexMetricPolicy.h"

#include <limits>

#include <gtest/gtest.h>

namespace ardvex {
namespace {

using ArdvexMetricPolicy::Grade;

TEST(ArdvexMetricPolicyTest, GradeThresholdsBelongToTheWorseGrade) {
  struct Case {
    double value;
    // NaN grades as good while infinity grades as bad, so good alone does not prove that there was
    // a real measurement.
    Grade expected;
  } cases[] = {
      {0, Grade::good},     {9.999, Grade::good},  {10.0, Grade::fair},
      {19.999, Grade::fair}, {20.0, Grade::poor},   {29.9, Grade::poor},
      {30.0, Grade::bad},   {1e9, Grade::bad},     {std::numeric_limits<double>::infinity(), Grade::bad},
      {-1, Grade::good},    {-std::numeric_limits<double>::infinity(), Grade::good},
      {std::numeric_limits<double>::quiet_NaN(), Grade::good},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    EXPECT_EQ(ArdvexMetricPolicy::grade(c.value), c.expected);
  }
}

TEST(ArdvexMetricPolicyTest, GradesOrderAndRawValues) {
  // The strict order lets code compare two grades to find the worse one.
  EXPECT_LT(Grade::good, Grade::fair);
  EXPECT_LT(Grade::fair, Grade::poor);
  EXPECT_LT(Grade::poor, Grade::bad);
  for (int raw = 0; raw <= 3; ++raw) {
    SCOPED_TRACE(raw);
    // Must hold first, because the next line dereferences the optional.
    ASSERT_TRUE(ArdvexMetricPolicy::gradeFromRawValue(raw));
    EXPECT_EQ(static_cast<int>(*ArdvexMetricPolicy::gradeFromRawValue(raw)), raw);
  }
  EXPECT_FALSE(ArdvexMetricPolicy::gradeFromRawValue(-1));
  EXPECT_FALSE(ArdvexMetricPolicy::gradeFromRawValue(4));
}

TEST(ArdvexMetricPolicyTest, Percent) {
  struct Case {
    int64_t count, total;
    // A total of zero or less, or a negative count, gives 0. There is no upper cap: 15 of 10 is
    // 150.
    double expected;
  } cases[] = {{5, 0, 0}, {5, -2, 0}, {-3, 10, 0}, {15, 10, 150}, {1, 3, 100.0 / 3}, {0, 1, 0}, {7, 7, 100}};
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.count << " of " << c.total);
    EXPECT_DOUBLE_EQ(ArdvexMetricPolicy::percent(c.count, c.total), c.expected);
  }
}

}  // namespace
}  // namespace ardvex
