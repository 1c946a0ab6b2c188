#pragma once

#include <memory>

#include <unicode/timezone.h>

// Internal to platform/calendar: nothing outside this folder includes it, so
// ICU stays out of every other header.
namespace ardvex::platform::detail {

// The host's time zone as it stands now (TZ, else /etc/localtime), with its
// full rules when the zone database knows it, else its current offset from
// UTC; GMT when the host says nothing usable. ICU re-reads the C library's
// zone for this (tzset), so nothing in the tree may rely on the C library's
// process-wide zone staying put: zones are held as objects instead.
std::unique_ptr<icu::TimeZone> detectHostZone();

}  // namespace ardvex::platform::detail
