/*
 * Checks the search for the next instant that shows a given wall-clock time, and optionally a
 * given weekday, in a named zone. The first test runs one table of cases, each with its start and
 * expected result in UTC, so the expectations do not rest on the zone rules under test. The second
 * expects out-of-range fields to give no date and unknown zone names to give no calendar.
 */
#include "platform/calendar/Calendar.h"

#include <gtest/gtest.h>

namespace ardvex::platform {
namespace {

using namespace std::chrono;

// Plain duration arithmetic on a UTC day count: no time zone, neither the host's nor the case's,
// enters the result.
Date utc(int y, unsigned mo, unsigned d, int h, int mi, int s = 0) {
  return sys_days{year{y} / month{mo} / day{d}} + hours{h} + minutes{mi} + seconds{s};
}

TEST(CalendarTest, NextDateAcrossDaysWeeksAndDaylightSaving) {
  struct Case {
    const char* name;
    const char* zone;
    Date after;
    // Hour, minute, second, weekday. An empty weekday matches any day; it differs from 0, which
    // the second test expects to be refused.
    DateComponents components;
    // For "Berlin between the occurrences" the start 01:00Z is 02:00 CET, so the second 02:30
    // (01:30Z) still lies ahead, yet the expected result is the next day's 02:30 CET, 01:30Z on
    // the 27th.
    Date expected;
  } cases[] = {
      {"an equal instant does not count", "UTC", utc(2025, 1, 1, 3, 30), {3, 30, 0, {}}, utc(2025, 1, 2, 3, 30)},
      {"a millisecond earlier matches the same day", "UTC", utc(2025, 1, 1, 3, 30) - milliseconds{1},
       {3, 30, 0, {}}, utc(2025, 1, 1, 3, 30)},
      {"year rollover", "UTC", utc(2025, 12, 31, 23, 0), {22, 0, 0, {}}, utc(2026, 1, 1, 22, 0)},
      // 2025-01-01 is a Wednesday; weekday 1 is Sunday.
      {"next Sunday", "UTC", utc(2025, 1, 1, 12, 0), {23, 0, 0, 1}, utc(2025, 1, 5, 23, 0)},
      {"weekday today but time passed", "UTC", utc(2025, 1, 1, 12, 0), {11, 0, 0, 4}, utc(2025, 1, 8, 11, 0)},
      {"weekday today and time ahead", "UTC", utc(2025, 1, 1, 12, 0), {13, 0, 0, 4}, utc(2025, 1, 1, 13, 0)},
      // Berlin, 2025-03-30: 02:00 CET (01:00Z) jumps to 03:00 CEST.
      {"Berlin skipped 02:30 gives 03:00 CEST", "Europe/Berlin", utc(2025, 3, 29, 11, 0), {2, 30, 0, {}},
       utc(2025, 3, 30, 1, 0)},
      {"Berlin day after the jump is CEST", "Europe/Berlin", utc(2025, 3, 30, 1, 0), {2, 30, 0, {}},
       utc(2025, 3, 31, 0, 30)},
      // Berlin, 2025-10-26: 03:00 CEST (01:00Z) falls back to 02:00 CET, so
      // 02:30 is 00:30Z and again 01:30Z.
      {"Berlin repeated 02:30 gives the first", "Europe/Berlin", utc(2025, 10, 25, 10, 0), {2, 30, 0, {}},
       utc(2025, 10, 26, 0, 30)},
      {"Berlin never the second occurrence", "Europe/Berlin", utc(2025, 10, 26, 0, 30), {2, 30, 0, {}},
       utc(2025, 10, 27, 1, 30)},
      {"Berlin between the occurrences", "Europe/Berlin", utc(2025, 10, 26, 1, 0), {2, 30, 0, {}},
       utc(2025, 10, 27, 1, 30)},
      // New York, 2025-03-09: 02:00 EST (07:00Z) jumps to 03:00 EDT.
      {"New York skipped 02:30 gives 03:00 EDT", "America/New_York", utc(2025, 3, 8, 17, 0), {2, 30, 0, {}},
       utc(2025, 3, 9, 7, 0)},
      // New York, 2025-11-02: 02:00 EDT (06:00Z) falls back to 01:00 EST.
      {"New York repeated 01:30 gives EDT", "America/New_York", utc(2025, 11, 1, 16, 0), {1, 30, 0, {}},
       utc(2025, 11, 2, 5, 30)},
      {"New York Sunday 01:30 on the fall-back night", "America/New_York", utc(2025, 10, 27, 16, 0),
       {1, 30, 0, 1}, utc(2025, 11, 2, 5, 30)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto calendar = makeGregorianCalendar(c.zone);
    // Stops the test here, since the next line dereferences the calendar.
    ASSERT_NE(calendar, nullptr);
    EXPECT_EQ(calendar->nextDate(c.after, c.components), c.expected);
  }
}

TEST(CalendarTest, RefusesOutOfRangeFieldsAndUnknownZones) {
  const auto calendar = makeGregorianCalendar("UTC");
  ASSERT_NE(calendar, nullptr);
  const Date after = utc(2025, 1, 1, 0, 0);
  // Each entry breaks a single field, just past its limit: hour 24 and -1, minute 60, second 60,
  // weekday 0 and 8.
  for (const DateComponents& components : {DateComponents{24, 0, 0, {}}, DateComponents{-1, 0, 0, {}},
                                           DateComponents{0, 60, 0, {}}, DateComponents{0, 0, 60, {}},
                                           DateComponents{0, 0, 0, 0}, DateComponents{0, 0, 0, 8}}) {
    // Labels a failure with the fields as decimal digits: hour 24 gives 240000, minute 60 gives
    // 6000. Both weekday entries give 0, so the label does not tell them apart.
    SCOPED_TRACE(components.hour * 10000 + components.minute * 100 + components.second);
    EXPECT_FALSE(calendar->nextDate(after, components));
  }
  // A name that cannot be resolved must give null, not a calendar in some fallback zone.
  EXPECT_EQ(makeGregorianCalendar("Mars/Olympus_Mons"), nullptr);
  EXPECT_EQ(makeGregorianCalendar(""), nullptr);
  EXPECT_NE(makeSystemCalendar(), nullptr);
}

}  // namespace
}  // namespace ardvex::platform
