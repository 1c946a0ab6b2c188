/*
 * Answers every question about a day setting from one constant table, and parses stored text by
 * searching that same table, so writing and reading a setting cannot disagree.
 */
#include "ArdvexCore/policies/RestartScheduleDay.h"

namespace ardvex {
namespace {

struct DayInfo {
  std::string_view raw;
  std::string_view label;
  std::optional<int> weekday;
};

// Indexed by the enumeration's value, in case order.
constexpr std::array<DayInfo, 9> kDayInfo = {{
    {"off", "Off", std::nullopt},
    {"everyday", "Everyday", std::nullopt},
    {"monday", "Every Monday", 2},
    {"tuesday", "Every Tuesday", 3},
    {"wednesday", "Every Wednesday", 4},
    {"thursday", "Every Thursday", 5},
    {"friday", "Every Friday", 6},
    {"saturday", "Every Saturday", 7},
    {"sunday", "Every Sunday", 1},
}};

// The enumerator's value is the row number, unchecked, so `day` must be a declared enumerator:
// monday is 2 and reads the third row.
const DayInfo& info(RestartScheduleDay day) { return kDayInfo[static_cast<size_t>(day)]; }

}  // namespace

std::string_view rawValue(RestartScheduleDay day) { return info(day).raw; }

// Empty or unknown text matches no row and gives nullopt, distinct from a stored "off".
std::optional<RestartScheduleDay> restartScheduleDayFromRawValue(std::string_view text) {
  for (const RestartScheduleDay day : kAllRestartScheduleDays) {
    if (rawValue(day) == text) return day;
  }
  return std::nullopt;
}

std::string_view label(RestartScheduleDay day) { return info(day).label; }

std::optional<int> calendarWeekday(RestartScheduleDay day) { return info(day).weekday; }

}  // namespace ardvex
