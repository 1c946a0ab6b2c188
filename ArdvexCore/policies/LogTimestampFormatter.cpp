/*
 * Turns an instant into log text by adding the zone's offset to the UTC seconds and letting
 * gmtime_r split the shifted count, so the fields read as local time without the C library's own
 * zone being consulted.
 */
#include "ArdvexCore/policies/LogTimestampFormatter.h"

#include <cstdio>
#include <ctime>

namespace ardvex {

const LogTimestampFormatter& LogTimestampFormatter::shared() {
  static const LogTimestampFormatter* const formatter = new LogTimestampFormatter(inHostZone());
  return *formatter;
}

LogTimestampFormatter LogTimestampFormatter::inHostZone() {
  return LogTimestampFormatter(platform::captureHostTimeZone(), std::chrono::seconds(0));
}

LogTimestampFormatter LogTimestampFormatter::fixedOffset(std::chrono::seconds offsetFromUTC) {
  return LogTimestampFormatter(nullptr, offsetFromUTC);
}

std::string LogTimestampFormatter::format(TimePoint instant) const {
  using namespace std::chrono;
  // Whole seconds rounded down, so that an instant before 1970 still gets
  // milliseconds in 0 ... 999.
  const auto millis = floor<milliseconds>(instant).time_since_epoch().count();
  // The second modulo lifts a negative remainder: -1 ms gives -1, then 999, and the seconds below
  // become (-1 - 999) / 1000 = -1.
  const long long millisOfSecond = ((millis % 1000) + 1000) % 1000;
  time_t seconds = static_cast<time_t>((millis - millisOfSecond) / 1000);

  // A fixed-offset formatter holds a null zone_, so the test must precede the call.
  seconds += static_cast<time_t>((zone_ ? zone_->offsetFromUTC(instant) : fixedOffset_).count());
  std::tm fields{};
  gmtime_r(&seconds, &fields);
  char text[64];
  const int length = std::snprintf(text, sizeof text, "%04d-%02d-%02d %02d:%02d:%02d.%03lld", fields.tm_year + 1900,
                                   fields.tm_mon + 1, fields.tm_mday, fields.tm_hour, fields.tm_min, fields.tm_sec,
                                   millisOfSecond);
  return std::string(text, length > 0 ? static_cast<size_t>(length) : 0);
}

}  // namespace ardvex
