/*
 * Finds when a scheduled restart is next due, decides what a firing timer should do, and converts
 * hours between 24-hour and 12-hour form. The current time and calendar are passed in, so results
 * depend on the arguments alone.
 */
#include "ArdvexCore/policies/ArdvexRestartSchedulePolicy.h"

#include <algorithm>
#include <chrono>

namespace ardvex::ArdvexRestartSchedulePolicy {

std::optional<platform::Date> nextFireDate(RestartScheduleDay day, int hour, int minute, platform::Date after,
                                           const platform::Calendar& calendar) {
  if (day == RestartScheduleDay::off) return std::nullopt;
  platform::DateComponents components;
  components.hour = std::clamp(hour, 0, 23);
  components.minute = std::clamp(minute, 0, 59);
  components.second = 0;
  components.weekday = calendarWeekday(day);
  return calendar.nextDate(after, components);
}

FireDecision fireDecision(std::optional<platform::Date> fireDate, platform::Date now, double graceSeconds) {
  if (!fireDate || now < *fireDate) return FireDecision::wait;
  // Elapsed time from the exact integer difference, so that a fire exactly
  // graceSeconds late is reliably missed.
  const double lateSeconds = std::chrono::duration<double>(now - *fireDate).count();
  // With a grace of 120, 119.9 s late still fires and exactly 120 s is skipped.
  return lateSeconds < graceSeconds ? FireDecision::fire : FireDecision::skipMissed;
}

DisplayHour displayHour(int hour24) {
  // The % operator keeps the sign of its left operand: -1 % 24 is -1, and adding 24 before the
  // second % gives 23.
  const int normalised = ((hour24 % 24) + 24) % 24;
  const bool isPM = normalised >= 12;
  const int hour12 = normalised - (isPM ? 12 : 0);
  return {hour12 == 0 ? 12 : hour12, isPM};
}

// 12 wraps to 0 before the afternoon half is added, so 12 PM gives 12 and not 24.
int hour24(int hour12, bool isPM) { return ((hour12 % 12) + 12) % 12 + (isPM ? 12 : 0); }

}  // namespace ardvex::ArdvexRestartSchedulePolicy
