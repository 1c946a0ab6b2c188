#include "platform/calendar/TimeZone.h"

#include <utility>

#include "platform/calendar/HostZoneDetection.h"

namespace ardvex::platform {

namespace detail {

std::unique_ptr<icu::TimeZone> detectHostZone() {
  // detectHostTimeZone reads the host setting now; createDefault would
  // return the zone ICU cached at its first call in this process.
  std::unique_ptr<icu::TimeZone> zone(icu::TimeZone::detectHostTimeZone());
  if (!zone) zone.reset(icu::TimeZone::getGMT()->clone());
  return zone;
}

}  // namespace detail

namespace {

class IcuTimeZone final : public TimeZone {
 public:
  explicit IcuTimeZone(std::unique_ptr<icu::TimeZone> zone) : zone_(std::move(zone)) {}

  std::chrono::seconds offsetFromUTC(std::chrono::system_clock::time_point instant) const override {
    const auto millis = std::chrono::floor<std::chrono::milliseconds>(instant).time_since_epoch().count();
    int32_t rawOffset = 0;
    int32_t dstOffset = 0;
    UErrorCode status = U_ZERO_ERROR;
    zone_->getOffset(static_cast<UDate>(millis), false, rawOffset, dstOffset, status);
    if (U_FAILURE(status)) return std::chrono::seconds(0);
    return std::chrono::floor<std::chrono::seconds>(std::chrono::milliseconds(rawOffset + dstOffset));
  }

 private:
  // getOffset on a shared zone is a const read: ICU zones are safe to use
  // from several threads once built.
  const std::unique_ptr<const icu::TimeZone> zone_;
};

}  // namespace

std::unique_ptr<TimeZone> captureHostTimeZone() { return std::make_unique<IcuTimeZone>(detail::detectHostZone()); }

}  // namespace ardvex::platform
