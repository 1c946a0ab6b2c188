#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string_view>

namespace ardvex {

// The day setting of the scheduled restart, stored by its raw text.
enum class RestartScheduleDay : uint8_t { off, everyday, monday, tuesday, wednesday, thursday, friday, saturday, sunday };

inline constexpr std::array<RestartScheduleDay, 9> kAllRestartScheduleDays = {
    RestartScheduleDay::off,     RestartScheduleDay::everyday, RestartScheduleDay::monday,
    RestartScheduleDay::tuesday, RestartScheduleDay::wednesday, RestartScheduleDay::thursday,
    RestartScheduleDay::friday,  RestartScheduleDay::saturday, RestartScheduleDay::sunday};

// The stored text: "off", "everyday", "monday" ... "sunday".
std::string_view rawValue(RestartScheduleDay day);

// Exactly the stored texts (case-sensitive: "Monday" is none).
std::optional<RestartScheduleDay> restartScheduleDayFromRawValue(std::string_view text);

// The display label: "Off", "Everyday", "Every Monday" ... "Every Sunday".
std::string_view label(RestartScheduleDay day);

// The Gregorian weekday of a single-day setting, 1 = Sunday ... 7 = Saturday;
// nothing for off and everyday.
std::optional<int> calendarWeekday(RestartScheduleDay day);

}  // namespace ardvex
