#pragma once

#include <chrono>
#include <memory>

namespace ardvex::platform {

// The rules of one time zone (its offsets and daylight-saving changes over
// the years), fixed when the object is built: a later change of the host's
// zone, or another component reading the host's zone again, never changes
// it. Immutable, so one instance may be shared between threads.
class TimeZone {
 public:
  virtual ~TimeZone() = default;

  // The offset of the zone's wall-clock time from UTC at `instant`, east
  // positive, daylight saving included; whole seconds.
  virtual std::chrono::seconds offsetFromUTC(std::chrono::system_clock::time_point instant) const = 0;
};

// The host's time zone as it stands now, captured whole: its rules where the
// zone database knows it, its current offset where not, UTC where the host
// names no zone.
std::unique_ptr<TimeZone> captureHostTimeZone();

}  // namespace ardvex::platform
