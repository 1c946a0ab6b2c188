#include "platform/calendar/Calendar.h"

#include <cmath>
#include <string>
#include <utility>

#include <unicode/gregocal.h>
#include <unicode/locid.h>
#include <unicode/timezone.h>
#include <unicode/unistr.h>

#include "platform/calendar/HostZoneDetection.h"

namespace ardvex::platform {
namespace {

// One week covers every weekday; the second week covers a day that a zone
// skipped whole (a date-line move), after which the weekday comes round again.
constexpr int kSearchHorizonDays = 15;

UDate toUDate(Date date) {
  return static_cast<UDate>(std::chrono::duration_cast<std::chrono::milliseconds>(date.time_since_epoch()).count());
}

Date fromUDate(UDate millis) {
  return Date(std::chrono::duration_cast<Date::duration>(std::chrono::milliseconds(std::llround(millis))));
}

class IcuGregorianCalendar final : public Calendar {
 public:
  explicit IcuGregorianCalendar(std::unique_ptr<icu::TimeZone> zone) : zone_(std::move(zone)) {}

  std::optional<Date> nextDate(Date after, const DateComponents& components) const override {
    if (components.hour < 0 || components.hour > 23 || components.minute < 0 || components.minute > 59 ||
        components.second < 0 || components.second > 59) {
      return std::nullopt;
    }
    if (components.weekday && (*components.weekday < 1 || *components.weekday > 7)) return std::nullopt;

    // A calendar object is mutable, so each search builds its own; the zone
    // is shared read-only.
    UErrorCode status = U_ZERO_ERROR;
    icu::GregorianCalendar calendar(*zone_, icu::Locale::getRoot(), status);
    if (U_FAILURE(status)) return std::nullopt;
    calendar.setSkippedWallTimeOption(UCAL_WALLTIME_NEXT_VALID);
    calendar.setRepeatedWallTimeOption(UCAL_WALLTIME_FIRST);

    // Floor to the millisecond: the day of `after` is all the search needs,
    // and the final comparison below uses the exact instant.
    calendar.setTime(std::floor(toUDate(after)), status);
    const int32_t year = calendar.get(UCAL_EXTENDED_YEAR, status);
    const int32_t month = calendar.get(UCAL_MONTH, status);
    const int32_t day = calendar.get(UCAL_DATE, status);
    if (U_FAILURE(status)) return std::nullopt;

    for (int offset = 0; offset < kSearchHorizonDays; ++offset) {
      calendar.clear();
      calendar.set(UCAL_EXTENDED_YEAR, year);
      calendar.set(UCAL_MONTH, month);
      // Lenient fields roll a day past the month's end into the next month.
      calendar.set(UCAL_DATE, day + offset);
      calendar.set(UCAL_HOUR_OF_DAY, components.hour);
      calendar.set(UCAL_MINUTE, components.minute);
      calendar.set(UCAL_SECOND, components.second);
      calendar.set(UCAL_MILLISECOND, 0);
      const UDate candidateMillis = calendar.getTime(status);
      if (U_FAILURE(status)) return std::nullopt;
      // The weekday of the instant found, so that a day skipped whole (whose
      // wall time moves into the next day) does not pass for its weekday.
      const int32_t weekday = calendar.get(UCAL_DAY_OF_WEEK, status);
      if (U_FAILURE(status)) return std::nullopt;
      if (components.weekday && weekday != *components.weekday) continue;
      const Date candidate = fromUDate(candidateMillis);
      if (candidate > after) return candidate;
    }
    return std::nullopt;
  }

 private:
  std::unique_ptr<icu::TimeZone> zone_;
};

}  // namespace

std::unique_ptr<Calendar> makeGregorianCalendar(std::string_view timeZoneID) {
  const icu::UnicodeString id = icu::UnicodeString::fromUTF8(icu::StringPiece(timeZoneID.data(),
                                                                              static_cast<int32_t>(timeZoneID.size())));
  std::unique_ptr<icu::TimeZone> zone(icu::TimeZone::createTimeZone(id));
  // An unknown name gives the "Etc/Unknown" zone, which behaves like UTC;
  // refuse it rather than schedule in the wrong zone.
  if (!zone || *zone == icu::TimeZone::getUnknown()) return nullptr;
  return std::make_unique<IcuGregorianCalendar>(std::move(zone));
}

std::unique_ptr<Calendar> makeSystemCalendar() {
  return std::make_unique<IcuGregorianCalendar>(detail::detectHostZone());
}

}  // namespace ardvex::platform
