/*
 * One table ties each schedule day to its raw text, label and weekday number, checks that the raw
 * text parses back to the day, and then that near misses give no day.
 */
#include "ArdvexCore/policies/RestartScheduleDay.h"

#include <gtest/gtest.h>

namespace ardvex {
namespace {

TEST(RestartScheduleDayTest, RawTextsLabelsAndWeekdays) {
  struct Case {
    RestartScheduleDay day;
    const char* raw;
    const char* label;
    // Sunday is 1 and Saturday 7; off and everyday have no single weekday.
    std::optional<int> weekday;
  } cases[] = {
      {RestartScheduleDay::off, "off", "Off", std::nullopt},
      {RestartScheduleDay::everyday, "everyday", "Everyday", std::nullopt},
      {RestartScheduleDay::monday, "monday", "Every Monday", 2},
      {RestartScheduleDay::tuesday, "tuesday", "Every Tuesday", 3},
      {RestartScheduleDay::wednesday, "wednesday", "Every Wednesday", 4},
      {RestartScheduleDay::thursday, "thursday", "Every Thursday", 5},
      {RestartScheduleDay::friday, "friday", "Every Friday", 6},
      {RestartScheduleDay::saturday, "saturday", "Every Saturday", 7},
      {RestartScheduleDay::sunday, "sunday", "Every Sunday", 1},
  };
  // Fatal on a mismatch, as the loop indexes both lists with one i; the rows must keep the order
  // of kAllRestartScheduleDays.
  ASSERT_EQ(std::size(cases), kAllRestartScheduleDays.size());
  for (size_t i = 0; i < std::size(cases); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.raw);
    EXPECT_EQ(kAllRestartScheduleDays[i], c.day);
    EXPECT_EQ(rawValue(c.day), c.raw);
    EXPECT_EQ(restartScheduleDayFromRawValue(c.raw), c.day);
    EXPECT_EQ(label(c.day), c.label);
    EXPECT_EQ(calendarWeekday(c.day), c.weekday);
  }
  // Matching is exact and case-sensitive: even the label "Off" is refused.
  for (const char* bad : {"Monday", "MONDAY", "", "Off", "every day", "mon"}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(restartScheduleDayFromRawValue(bad));
  }
}

}  // namespace
}  // namespace ardvex
