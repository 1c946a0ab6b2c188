#include "ArdvexCore/policies/LogTimestampFormatter.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <ctime>
#include <optional>
#include <string>

#include "platform/calendar/Calendar.h"

namespace ardvex {
namespace {

using namespace std::chrono;
using TimePoint = LogTimestampFormatter::TimePoint;

// 2025-03-01 14:02:03.456 UTC: 20148 days after 1970-01-01 (55 years with
// 14 leap days, plus Jan and Feb 2025), then 14 h 2 min 3.456 s.
constexpr int64_t kMarch1st2025Millis = ((20148LL * 86400) + 14 * 3600 + 2 * 60 + 3) * 1000 + 456;

TimePoint at(int64_t millisSinceEpoch, microseconds extra = microseconds(0)) {
  return TimePoint(duration_cast<TimePoint::duration>(milliseconds(millisSinceEpoch) + extra));
}

TEST(LogTimestampFormatterTest, FormatsFixedWidthFieldsInTheFormattersZone) {
  struct Case {
    const char* name;
    seconds offset;
    TimePoint instant;
    const char* expected;
  };
  const Case cases[] = {
      {"UTC", seconds(0), at(kMarch1st2025Millis), "2025-03-01 14:02:03.456"},
      {"east, half-hour zone", hours(5) + minutes(30), at(kMarch1st2025Millis), "2025-03-01 19:32:03.456"},
      {"west, back across midnight into February", -hours(15), at(kMarch1st2025Millis), "2025-02-28 23:02:03.456"},
      {"milliseconds truncated", seconds(0), at(kMarch1st2025Millis, microseconds(999)), "2025-03-01 14:02:03.456"},
      // 1970 ... 1974: 1826 days, 1972 the only leap year.
      {"leading zeros", seconds(0), at(((365LL + 365 + 366 + 365 + 365) * 86400 + 3600 + 60 + 1) * 1000 + 7),
       "1975-01-01 01:01:01.007"},
      {"before the epoch", seconds(0), at(-1), "1969-12-31 23:59:59.999"},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    EXPECT_EQ(LogTimestampFormatter::fixedOffset(tc.offset).format(tc.instant), tc.expected);
  }
}

// Sets the host's zone (TZ) for one scope, then puts back what was there.
class ScopedHostZone {
 public:
  explicit ScopedHostZone(const char* zone) {
    if (const char* old = std::getenv("TZ")) previous_ = old;
    setenv("TZ", zone, 1);
  }
  ~ScopedHostZone() {
    if (previous_) {
      setenv("TZ", previous_->c_str(), 1);
    } else {
      unsetenv("TZ");
    }
    tzset();
  }

 private:
  std::optional<std::string> previous_;
};

// Regression: the formatter read the C library's process-wide zone, and
// building a calendar for the host (which asks ICU to detect the host's zone,
// and ICU calls tzset) switched it under the formatter: one session log held
// lines in two zones. The zone, with its rules, is the formatter's own.
TEST(LogTimestampFormatterTest, KeepsTheZoneOfItsCreationWhenTheHostZoneChanges) {
  const TimePoint winter = sys_days{year{2025} / 1 / 15} + hours(12);
  const TimePoint summer = sys_days{year{2025} / 7 / 15} + hours(12);
  ScopedHostZone berlin("Europe/Berlin");
  const LogTimestampFormatter formatter = LogTimestampFormatter::inHostZone();
  // CET in winter, CEST in summer: the rules, not one offset.
  EXPECT_EQ(formatter.format(winter), "2025-01-15 13:00:00.000");
  EXPECT_EQ(formatter.format(summer), "2025-07-15 14:00:00.000");

  ScopedHostZone newYork("America/New_York");
  ASSERT_NE(platform::makeSystemCalendar(), nullptr);
  tzset();
  EXPECT_EQ(formatter.format(winter), "2025-01-15 13:00:00.000");
  EXPECT_EQ(formatter.format(summer), "2025-07-15 14:00:00.000");
  // A formatter made now takes the host's new zone.
  EXPECT_EQ(LogTimestampFormatter::inHostZone().format(summer), "2025-07-15 08:00:00.000");
}

TEST(LogTimestampFormatterTest, SharedFormatterUsesTheSamePattern) {
  const std::string text = LogTimestampFormatter::shared().format(system_clock::now());
  EXPECT_THAT(text, testing::MatchesRegex("[0-9]{4}-[0-9]{2}-[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2}\\.[0-9]{3}"));
  EXPECT_EQ(&LogTimestampFormatter::shared(), &LogTimestampFormatter::shared());
}

}  // namespace
}  // namespace ardvex
