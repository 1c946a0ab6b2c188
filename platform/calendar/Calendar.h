#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string_view>

namespace ardvex::platform {

// An instant on the system's real-time clock. Calendar searches work on wall
// clock time, so they need the real-time clock, not the monotonic one.
using Date = std::chrono::system_clock::time_point;

// The wall-clock fields a search must match. Year, month and day are never
// fixed: the search always walks forward day by day.
struct DateComponents {
  int hour = 0;    // 0 ... 23
  int minute = 0;  // 0 ... 59
  int second = 0;  // 0 ... 59
  // Gregorian weekday, 1 = Sunday ... 7 = Saturday; unset matches every day.
  std::optional<int> weekday;
};

// A Gregorian calendar in one time zone. Implementations are immutable once
// built, so one instance may be shared between threads.
class Calendar {
 public:
  virtual ~Calendar() = default;

  // The first instant strictly after `after` whose local wall-clock time
  // matches `components`, searching forward. A wall-clock time that the zone
  // skips (a daylight-saving jump forward) matches the next time that exists,
  // the end of the jump; one that happens twice (a jump back) matches its
  // first occurrence only. Nothing when no day within the search horizon
  // matches or the fields are out of range.
  virtual std::optional<Date> nextDate(Date after, const DateComponents& components) const = 0;
};

// The calendar of the named zone ("Europe/Berlin", "UTC"); nullptr when the
// zone database does not know the name. Tests use this: the host's zone is
// cached by the Unicode library at first use, so setting TZ is unreliable.
std::unique_ptr<Calendar> makeGregorianCalendar(std::string_view timeZoneID);

// The calendar of the host's time zone as it stands now. The zone is looked up
// afresh on every call, so a caller that keeps running across a change of the
// host's zone should build a new calendar for each search.
std::unique_ptr<Calendar> makeSystemCalendar();

}  // namespace ardvex::platform
