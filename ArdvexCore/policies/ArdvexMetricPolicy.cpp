/*
 * Grades metric values against rising thresholds and computes percentages.
 */
#include "ArdvexCore/policies/ArdvexMetricPolicy.h"

#include <algorithm>
#include <cmath>

namespace ardvex::ArdvexMetricPolicy {

std::optional<Grade> gradeFromRawValue(int rawValue) {
  if (rawValue < 0 || rawValue > 3) return std::nullopt;
  return static_cast<Grade>(rawValue);
}

Grade grade(double value) {
  // NaN needs its own test: it fails every comparison and would otherwise end as bad.
  if (std::isnan(value) || value < goodBelow) return Grade::good;  // negatives included
  if (value < fairBelow) return Grade::fair;
  if (value < poorBelow) return Grade::poor;
  return Grade::bad;
}

double percent(int64_t count, int64_t total) {
  if (total < 1) return 0;
  // A count above the total passes through: 3 of 2 gives 150.
  return static_cast<double>(std::max<int64_t>(count, 0)) / static_cast<double>(total) * 100.0;
}

}  // namespace ardvex::ArdvexMetricPolicy
