#include "ArdvexCore/policies/LogTimestampFormatter.h"

#include <cstdio>
#include <ctime>

namespace ardvex {

const LogTimestampFormatter& LogTimestampFormatter::shared() {
  static const LogTimestampFormatter* const formatter = [] {
    // Fixes the zone for the rest of the process: localtime_r does not look
    // at TZ again after the library has initialised it.
    tzset();
    return new LogTimestampFormatter(std::nullopt);
  }();
  return *formatter;
}

LogTimestampFormatter LogTimestampFormatter::fixedOffset(std::chrono::seconds offsetFromUTC) {
  return LogTimestampFormatter(offsetFromUTC);
}

std::string LogTimestampFormatter::format(TimePoint instant) const {
  using namespace std::chrono;
  // Whole seconds rounded down, so that an instant before 1970 still gets
  // milliseconds in 0 ... 999.
  const auto millis = floor<milliseconds>(instant).time_since_epoch().count();
  const long long millisOfSecond = ((millis % 1000) + 1000) % 1000;
  time_t seconds = static_cast<time_t>((millis - millisOfSecond) / 1000);

  std::tm fields{};
  if (fixedOffset_) {
    seconds += static_cast<time_t>(fixedOffset_->count());
    gmtime_r(&seconds, &fields);
  } else {
    localtime_r(&seconds, &fields);
  }
  char text[64];
  const int length = std::snprintf(text, sizeof text, "%04d-%02d-%02d %02d:%02d:%02d.%03lld", fields.tm_year + 1900,
                                   fields.tm_mon + 1, fields.tm_mday, fields.tm_hour, fields.tm_min, fields.tm_sec,
                                   millisOfSecond);
  return std::string(text, length > 0 ? static_cast<size_t>(length) : 0);
}

}  // namespace ardvex
