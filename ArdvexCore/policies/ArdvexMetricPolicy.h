#pragma once

#include <cstdint>
#include <optional>

namespace ardvex {

// Grades of link-quality metrics for display, and percentages. Pure; called
// on the application's main thread.
namespace ArdvexMetricPolicy {

// Ordered by raw value, so a larger grade is worse.
enum class Grade : int { good = 0, fair = 1, poor = 2, bad = 3 };

// 0 ... 3; nothing for any other integer.
std::optional<Grade> gradeFromRawValue(int rawValue);

// Each threshold belongs to the worse grade: 10.0 is fair, 30.0 is bad.
inline constexpr double goodBelow = 10.0;
inline constexpr double fairBelow = 20.0;
inline constexpr double poorBelow = 30.0;

// good for a negative or not-a-number value and below goodBelow; fair below
// fairBelow; poor below poorBelow; bad otherwise.
Grade grade(double value);

// max(count, 0) / total × 100, not clamped above 100; 0 when total < 1.
double percent(int64_t count, int64_t total);

}  // namespace ArdvexMetricPolicy
}  // namespace ardvex
