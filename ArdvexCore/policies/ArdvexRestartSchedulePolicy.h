#pragma once

#include <optional>

#include "ArdvexCore/policies/RestartScheduleDay.h"
#include "platform/calendar/Calendar.h"

namespace ardvex {

// Rules of the scheduled restart: when it is next due, and what to do when
// its timer fires. Pure; called on the application's main thread.
namespace ArdvexRestartSchedulePolicy {

enum class FireDecision : uint8_t { wait, fire, skipMissed };

// The grace period the application passes to fireDecision, in seconds.
inline constexpr double missedFireGraceSeconds = 120.0;

// The first instant strictly after `after` at hour:minute:00 local time (hour
// clamped to 0...23, minute to 0...59) on the scheduled day, in the
// calendar's zone: every day for `everyday`, that weekday for a single day.
// A time skipped by a daylight-saving jump forward gives the end of the
// jump; a time repeated by a jump back gives its first occurrence. Nothing
// for `off` or when the calendar finds no date.
std::optional<platform::Date> nextFireDate(RestartScheduleDay day, int hour, int minute, platform::Date after,
                                           const platform::Calendar& calendar);

// wait without a fire date or before it; fire from the fire date until
// graceSeconds after it (exclusive); skipMissed later, as after a sleep:
// the caller then arms the next occurrence instead of restarting.
FireDecision fireDecision(std::optional<platform::Date> fireDate, platform::Date now, double graceSeconds);

struct DisplayHour {
  int hour12 = 12;  // 1 ... 12
  bool isPM = false;

  bool operator==(const DisplayHour&) const = default;
};

// A 24-hour value (any integer, taken modulo 24) as a 12-hour clock shows it:
// 0 is 12 AM, 12 is 12 PM, 13 is 1 PM, -1 is 11 PM.
DisplayHour displayHour(int hour24);

// The 24-hour value of a 12-hour clock reading (hour12 taken modulo 12):
// 12 AM is 0, 12 PM is 12, 1 PM is 13.
int hour24(int hour12, bool isPM);

}  // namespace ArdvexRestartSchedulePolicy
}  // namespace ardvex
