/*
 * A restart schedule is checked in three parts: when the next restart is due, whether to act on a
 * due date now, and how hours convert between the 24-hour and 12-hour clocks. nextFireDate takes
 * the day and time as wall-clock values in the calendar's zone, but its reference and result are
 * instants, written here in UTC. fireDecision compares such a date with the current time and a
 * grace period. displayHour and hour24 are tested apart and then as a round trip.
 */
#include "ArdvexCore/policies/ArdvexRestartSchedulePolicy.h"

#include <gtest/gtest.h>

namespace ardvex {
namespace {

using namespace std::chrono;
using ArdvexRestartSchedulePolicy::FireDecision;
using platform::Date;

// Builds an instant from UTC fields. The time parts are added as durations, so an hour of 24 would
// carry into the next day.
Date utc(int y, unsigned mo, unsigned d, int h, int mi, int s = 0) {
  return sys_days{year{y} / month{mo} / day{d}} + hours{h} + minutes{mi} + seconds{s};
}

TEST(ArdvexRestartSchedulePolicyTest, NextFireDate) {
  struct Case {
    const char* name;
    const char* zone;
    // A named weekday whose time has already passed waits a full week: Wednesday 04:00, asked at
    // noon on Wednesday 1 January, gives 8 January.
    RestartScheduleDay day;
    // Out-of-range values are clamped, not wrapped: hour 25 becomes 23, and minute -5 becomes 0.
    int hour, minute;
    // An exclusive bound, so passing the last fire time back in moves on to a later one instead of
    // returning it again.
    Date after;
    // Berlin's first 02:30 on 26 October is at UTC+2, hence 00:30Z. Asked from there, the result
    // is 01:30Z on the 27th, at UTC+1. The repeated 02:30 at 01:30Z on the 26th is passed over, so
    // the schedule fires once that night.
    std::optional<Date> expected;
  } cases[] = {
      {"off never fires", "UTC", RestartScheduleDay::off, 3, 30, utc(2025, 1, 1, 0, 0), std::nullopt},
      {"the reference instant itself does not count", "UTC", RestartScheduleDay::everyday, 3, 30,
       utc(2025, 1, 1, 3, 30), utc(2025, 1, 2, 3, 30)},
      {"later the same day", "UTC", RestartScheduleDay::everyday, 3, 30, utc(2025, 1, 1, 3, 29, 59),
       utc(2025, 1, 1, 3, 30)},
      // 2025-01-01 is a Wednesday.
      {"hour and minute clamp to 23:00 next Sunday", "UTC", RestartScheduleDay::sunday, 25, -5,
       utc(2025, 1, 1, 12, 0), utc(2025, 1, 5, 23, 0)},
      {"negative hour and large minute clamp to 00:59", "UTC", RestartScheduleDay::everyday, -4, 99,
       utc(2025, 1, 1, 12, 0), utc(2025, 1, 2, 0, 59)},
      {"Monday", "UTC", RestartScheduleDay::monday, 4, 0, utc(2025, 1, 1, 12, 0), utc(2025, 1, 6, 4, 0)},
      {"Wednesday already past today", "UTC", RestartScheduleDay::wednesday, 4, 0, utc(2025, 1, 1, 12, 0),
       utc(2025, 1, 8, 4, 0)},
      // Berlin, spring-forward night 2025-03-30: 02:00 CET (01:00Z) becomes
      // 03:00 CEST, so 02:30 does not exist and the next time that does is
      // 03:00 CEST.
      {"Berlin spring-forward night, skipped time", "Europe/Berlin", RestartScheduleDay::everyday, 2, 30,
       utc(2025, 3, 29, 12, 0), utc(2025, 3, 30, 1, 0)},
      {"Berlin spring-forward Sunday 02:30", "Europe/Berlin", RestartScheduleDay::sunday, 2, 30,
       utc(2025, 3, 26, 12, 0), utc(2025, 3, 30, 1, 0)},
      {"Berlin spring-forward night, 04:00 after the jump", "Europe/Berlin", RestartScheduleDay::everyday, 4, 0,
       utc(2025, 3, 29, 12, 0), utc(2025, 3, 30, 2, 0)},
      // Berlin, fall-back night 2025-10-26: 03:00 CEST (01:00Z) becomes 02:00
      // CET, so 02:30 happens at 00:30Z and at 01:30Z.
      {"Berlin fall-back night, first occurrence", "Europe/Berlin", RestartScheduleDay::everyday, 2, 30,
       utc(2025, 10, 25, 12, 0), utc(2025, 10, 26, 0, 30)},
      {"Berlin fall-back night, after the first occurrence", "Europe/Berlin", RestartScheduleDay::everyday, 2, 30,
       utc(2025, 10, 26, 0, 30), utc(2025, 10, 27, 1, 30)},
      {"Berlin fall-back night, 04:00 is CET", "Europe/Berlin", RestartScheduleDay::sunday, 4, 0,
       utc(2025, 10, 25, 12, 0), utc(2025, 10, 26, 3, 0)},
      // New York, 2025-03-09 02:00 EST (07:00Z) -> 03:00 EDT; 2025-11-02
      // 02:00 EDT (06:00Z) -> 01:00 EST.
      {"New York spring-forward night", "America/New_York", RestartScheduleDay::everyday, 2, 15,
       utc(2025, 3, 8, 17, 0), utc(2025, 3, 9, 7, 0)},
      {"New York fall-back night", "America/New_York", RestartScheduleDay::everyday, 1, 15,
       utc(2025, 11, 1, 17, 0), utc(2025, 11, 2, 5, 15)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The zone lives in the calendar, so each row makes its own.
    const auto calendar = platform::makeGregorianCalendar(c.zone);
    // The calendar is dereferenced next, so a zone that cannot be loaded has to end the test here.
    ASSERT_NE(calendar, nullptr);
    EXPECT_EQ(ArdvexRestartSchedulePolicy::nextFireDate(c.day, c.hour, c.minute, c.after, *calendar), c.expected);
  }
}

TEST(ArdvexRestartSchedulePolicyTest, FireDecision) {
  const Date fireDate = utc(2025, 1, 1, 3, 30);
  const double grace = ArdvexRestartSchedulePolicy::missedFireGraceSeconds;
  // Pinned because the 119.9 s and 120 s rows below are written around this value.
  EXPECT_EQ(grace, 120.0);
  struct Case {
    const char* name;
    std::optional<Date> fireDate;
    Date now;
    // Fires while 0 <= now - fireDate < grace. The upper end is exclusive, so exactly 120 s late
    // is already skipped. Without a fire date the answer is wait.
    FireDecision expected;
  } cases[] = {
      {"no fire date", std::nullopt, fireDate, FireDecision::wait},
      {"one second early", fireDate, fireDate - seconds{1}, FireDecision::wait},
      {"on time", fireDate, fireDate, FireDecision::fire},
      {"119.9 s late", fireDate, fireDate + milliseconds{119900}, FireDecision::fire},
      {"120 s late", fireDate, fireDate + seconds{120}, FireDecision::skipMissed},
      {"after a night asleep", fireDate, fireDate + hours{8}, FireDecision::skipMissed},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ArdvexRestartSchedulePolicy::fireDecision(c.fireDate, c.now, grace), c.expected);
  }
}

TEST(ArdvexRestartSchedulePolicyTest, TwelveHourConversions) {
  using ArdvexRestartSchedulePolicy::DisplayHour;
  struct Case {
    // The hour is first brought into 0 to 23, with negatives wrapping upwards: -25 becomes 23 and
    // shows as 11 PM. The % operator alone would leave -1. Hours 0 and 12 both show as 12, told
    // apart by the PM flag.
    int hour24;
    DisplayHour display;
  } cases[] = {{0, {12, false}},  {1, {1, false}},   {11, {11, false}}, {12, {12, true}}, {13, {1, true}},
               {23, {11, true}},  {-1, {11, true}},  {24, {12, false}}, {25, {1, false}}, {-24, {12, false}},
               {-25, {11, true}}, {47, {11, true}}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.hour24);
    EXPECT_EQ(ArdvexRestartSchedulePolicy::displayHour(c.hour24), c.display);
  }
  struct Back {
    // Taken modulo 12, so 12 becomes 0, and PM then adds 12. {12, true} gives 0 + 12 = 12, and
    // {-1, true} gives 11 + 12 = 23.
    int hour12;
    bool isPM;
    int expected;
  } backs[] = {{12, false, 0}, {12, true, 12}, {1, true, 13}, {1, false, 1},   {11, true, 23},
               {0, false, 0},  {13, false, 1}, {-1, false, 11}, {-1, true, 23}, {24, true, 12}};
  for (const Back& b : backs) {
    SCOPED_TRACE(::testing::Message() << b.hour12 << (b.isPM ? " PM" : " AM"));
    EXPECT_EQ(ArdvexRestartSchedulePolicy::hour24(b.hour12, b.isPM), b.expected);
  }
  // Every hour survives the trip to the 12-hour clock and back.
  for (int h = 0; h < 24; ++h) {
    SCOPED_TRACE(h);
    const DisplayHour d = ArdvexRestartSchedulePolicy::displayHour(h);
    // Two errors that cancel out would pass here, so this adds to the tables above and does not
    // replace them.
    EXPECT_EQ(ArdvexRestartSchedulePolicy::hour24(d.hour12, d.isPM), h);
  }
}

}  // namespace
}  // namespace ardvex
