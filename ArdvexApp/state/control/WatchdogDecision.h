#pragma once

#include <optional>

#include "ArdvexApp/state/model/ArdvexConnection.h"

namespace ardvex::app {

// What the watchdog knows about one row at one tick. Times are monotonic
// seconds; 0 means never.
struct WatchdogRowInputs {
  bool enabled = true;
  ArdvexConnectionStatus status = ArdvexConnectionStatus::unknown;
  // The row's reason is one retrying will not fix (a warning only).
  bool configurationFault = false;
  bool hasStats = false;
  double lastActivityAt = 0;
  double twoWayControlConfirmedAt = 0;
  std::optional<double> pristineValidatingSince;
  double now = 0;
};

// What the tick does to the row. The watchdog only ever demotes.
enum class WatchdogVerdict {
  blankDisabled,            // figures, meters and pristine clock cleared
  resetRuntime,             // unknown or disconnected: figures reset, pristine clock dropped
  keepConfigurationFault,   // warning that retrying will not fix: figures reset, status kept
  declareDead,              // 60 s of silence after traffic: disconnected
  keepLive,                 // confirmed within 5.0 s and traffic seen: untouched
  resetLiveWithoutTraffic,  // confirmed but never any traffic: figures reset
  demoteToValidating,       // no confirmation within 5.0 s
  validatingWithTraffic,    // meters cleared, pristine clock dropped
  startPristineClock,       // first sight of a validating row without traffic
  waitPristine,             // still within 12.0 s of that
  dropToListening,          // more than 12.0 s without any traffic: unknown
};

inline constexpr double kWatchdogConfirmationWindowSeconds = 5.0;
inline constexpr double kWatchdogPristineLimitSeconds = 12.0;

WatchdogVerdict watchdogVerdict(const WatchdogRowInputs& row);

}  // namespace ardvex::app
