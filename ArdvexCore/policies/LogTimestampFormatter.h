#pragma once

#include <chrono>
#include <optional>
#include <string>

namespace ardvex {

// Formats instants as the event log's time stamps, "yyyy-MM-dd HH:mm:ss.SSS"
// in POSIX digits (2025-03-01 14:02:03.456): four-digit year, two-digit
// month, day, 24-hour hour, minute and second, milliseconds truncated.
//
// Built on the C library's broken-down time (localtime_r / gmtime_r) with
// fixed-width fields rather than on ICU: the pattern has no localised part
// (no month names, no am/pm), so the two give the same text, and the C
// library needs no per-call formatter object.
//
// Immutable after construction; any thread may call format(). It allocates,
// so it is not for realtime threads.
class LogTimestampFormatter {
 public:
  using TimePoint = std::chrono::system_clock::time_point;

  // The process's formatter, in the local time zone of the process as it
  // stands at first use (created once, thread-safely, never destroyed).
  static const LogTimestampFormatter& shared();

  // A formatter at a fixed offset from UTC, east positive. Tests use it: the
  // C library caches the local zone at first use, so TZ cannot be switched
  // reliably inside one process.
  static LogTimestampFormatter fixedOffset(std::chrono::seconds offsetFromUTC);

  std::string format(TimePoint instant) const;

 private:
  explicit LogTimestampFormatter(std::optional<std::chrono::seconds> fixedOffset) : fixedOffset_(fixedOffset) {}

  // Nothing: the local time zone.
  std::optional<std::chrono::seconds> fixedOffset_;
};

}  // namespace ardvex
