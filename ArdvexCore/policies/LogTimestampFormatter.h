#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <utility>

#include "platform/calendar/TimeZone.h"

namespace ardvex {

// Formats instants as the event log's time stamps, "yyyy-MM-dd HH:mm:ss.SSS"
// in POSIX digits (2025-03-01 14:02:03.456): four-digit year, two-digit
// month, day, 24-hour hour, minute and second, milliseconds truncated.
//
// Built on the C library's broken-down UTC time (gmtime_r) with fixed-width
// fields rather than on ICU's date formatter: the pattern has no localised
// part (no month names, no am/pm), so the two give the same text, and the C
// library needs no per-call formatter object. The zone is an object of its
// own, captured when the formatter is made, never the C library's
// process-wide zone: anything that reads the host's zone again (a calendar
// built for the host, ICU's zone detection) resets that one with tzset, and
// one session log would then hold lines in two zones.
//
// Immutable after construction; any thread may call format(). It allocates,
// so it is not for realtime threads.
class LogTimestampFormatter {
 public:
  using TimePoint = std::chrono::system_clock::time_point;

  // The process's formatter, in the host's time zone as it stands at first
  // use (created once, thread-safely, never destroyed).
  static const LogTimestampFormatter& shared();

  // A formatter in the host's time zone as it stands now: the zone's rules
  // (its daylight-saving changes included) are captured here, and a later
  // change of the host's zone does not reach this formatter.
  static LogTimestampFormatter inHostZone();

  // A formatter at a fixed offset from UTC, east positive.
  static LogTimestampFormatter fixedOffset(std::chrono::seconds offsetFromUTC);

  std::string format(TimePoint instant) const;

 private:
  LogTimestampFormatter(std::shared_ptr<const platform::TimeZone> zone, std::chrono::seconds fixedOffset)
      : zone_(std::move(zone)), fixedOffset_(fixedOffset) {}

  // Null for a fixed offset.
  std::shared_ptr<const platform::TimeZone> zone_;
  std::chrono::seconds fixedOffset_{0};
};

}  // namespace ardvex
