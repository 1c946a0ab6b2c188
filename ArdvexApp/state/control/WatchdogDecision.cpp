// The watchdog's decision for one row, free of the state object: which
// checks run depends on the status, and each check on the row's times.

#include "ArdvexApp/state/control/WatchdogDecision.h"

#include "ArdvexCore/policies/ArdvexKeepaliveStagePolicy.h"

namespace ardvex::app {
namespace {

// Callers first make sure lastActivityAt is above zero; otherwise the age would be the whole clock
// reading.
bool isDead(const WatchdogRowInputs& row) {
  return ArdvexKeepaliveStagePolicy::isDead(ArdvexKeepaliveStagePolicy::stage(row.now - row.lastActivityAt));
}

WatchdogVerdict confirmationCheck(const WatchdogRowInputs& row) {
  const bool confirmed = row.hasStats && row.twoWayControlConfirmedAt > 0 &&
                         row.now - row.twoWayControlConfirmedAt <= kWatchdogConfirmationWindowSeconds;
  if (!confirmed) return WatchdogVerdict::demoteToValidating;
  return row.lastActivityAt != 0 ? WatchdogVerdict::keepLive : WatchdogVerdict::resetLiveWithoutTraffic;
}

// Traffic outranks the clock, and a missing clock is started before any limit applies.
WatchdogVerdict pristineCheck(const WatchdogRowInputs& row) {
  if (row.hasStats && row.lastActivityAt > 0) return WatchdogVerdict::validatingWithTraffic;
  if (!row.pristineValidatingSince) return WatchdogVerdict::startPristineClock;
  // Strictly more than the limit: a row exactly at it waits for another tick.
  return row.now - *row.pristineValidatingSince > kWatchdogPristineLimitSeconds ? WatchdogVerdict::dropToListening
                                                                                : WatchdogVerdict::waitPristine;
}

}  // namespace

WatchdogVerdict watchdogVerdict(const WatchdogRowInputs& row) {
  if (!row.enabled) return WatchdogVerdict::blankDisabled;
  // Keeps a row that was never heard from out of the dead check.
  const bool active = row.lastActivityAt > 0;
  switch (row.status) {
    case ArdvexConnectionStatus::unknown:
    case ArdvexConnectionStatus::disconnected:
      return WatchdogVerdict::resetRuntime;
    case ArdvexConnectionStatus::validating:
      // Must precede pristineCheck, which answers validatingWithTraffic for any past activity, so
      // a silent peer would stay validating forever.
      if (active && isDead(row)) return WatchdogVerdict::declareDead;
      return pristineCheck(row);
    case ArdvexConnectionStatus::subscribed:
      if (active && isDead(row)) return WatchdogVerdict::declareDead;
      return confirmationCheck(row);
    case ArdvexConnectionStatus::warning:
      // Tested before the times, so silence cannot replace the fault with a disconnected status.
      if (row.configurationFault) return WatchdogVerdict::keepConfigurationFault;
      if (active && isDead(row)) return WatchdogVerdict::declareDead;
      return confirmationCheck(row);
  }
  // Every case above returns, so only a status value without a case gets here.
  return WatchdogVerdict::resetRuntime;
}

}  // namespace ardvex::app
