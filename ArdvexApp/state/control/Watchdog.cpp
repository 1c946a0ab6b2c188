// The once-a-second watchdog: each row's status re-derived from how fresh
// the peer's traffic and the last two-way confirmation are. It only
// demotes; promotion belongs to the control timestamps and the status
// setter.

#include <cmath>

#include "ArdvexApp/state/BridgeAppState.h"
#include "ArdvexApp/state/control/WatchdogDecision.h"
#include "ArdvexCore/policies/ArdvexKeepaliveStagePolicy.h"
#include "ArdvexCore/policies/ArdvexLinkHealthWarning.h"

namespace ardvex::app {
namespace {

// Drops the fraction: 7.9 gives "7".
std::string wholeSeconds(double seconds) { return std::to_string(int64_t(std::trunc(seconds))); }

}  // namespace

// Each row's times are gathered into a plain input struct, watchdogVerdict picks the verdict from
// that alone, and the switch carries it out. All changes to rows and tables therefore happen here.
void BridgeAppState::watchdogTick() {
  assertGuiThread();
  refreshPeerHosts();
  const double now = monotonicSeconds();
  const size_t count = connections().size();
  // The size is read again each round, so a list that shrinks during the loop is not indexed past
  // its end.
  for (size_t i = 0; i < count && i < connections().size(); ++i) {
    // A copy: edits reach the list only through replaceConnection.
    auto row = connections()[i];
    WatchdogRowInputs in;
    in.enabled = row.enabled;
    in.status = row.status;
    in.configurationFault = row.status == ArdvexConnectionStatus::warning &&
                            ArdvexLinkHealthWarning::isConfigurationError(row.statusReason);
    // Looked up with find so that a row without stats keeps the struct's defaults and gains no
    // empty entry.
    if (auto stats = tables_.connectionStats.find(row.id); stats != tables_.connectionStats.end()) {
      in.hasStats = true;
      in.lastActivityAt = stats->second.lastActivityAt;
      in.twoWayControlConfirmedAt = stats->second.twoWayControlConfirmedAt;
    }
    if (auto since = tables_.pristineValidatingSince.find(row.id); since != tables_.pristineValidatingSince.end()) {
      in.pristineValidatingSince = since->second;
    }
    in.now = now;
    switch (watchdogVerdict(in)) {
      case WatchdogVerdict::blankDisabled:
        row.clearLiveFigures();
        replaceConnection(i, row);
        tables_.receiveMetersByConnectionID.erase(row.id);
        clearSelectedReceiveMirrors(row.id);
        tables_.pristineValidatingSince.erase(row.id);
        break;
      case WatchdogVerdict::resetRuntime:
        resetConnectionRuntime(row.id, true);
        tables_.pristineValidatingSince.erase(row.id);
        break;
      case WatchdogVerdict::keepConfigurationFault:
        // The status and its reason stay as they are, so the configuration fault remains visible.
        resetConnectionRuntime(row.id, true);
        break;
      case WatchdogVerdict::declareDead: {
        row.status = ArdvexConnectionStatus::disconnected;
        row.statusReason = "No signal for " +
                           std::to_string(int64_t(ArdvexKeepaliveStagePolicy::deadAfterSeconds)) + "s";
        replaceConnection(i, row);
        // The log line below takes the silent time from `in`, filled before this reset, so the
        // reset cannot alter the figure.
        resetConnectionRuntime(row.id, true);
        // The stream mapping and endpoint stay: validated traffic brings
        // the row back by itself.
        logStatus("Connection " + row.name + " \u2014 no signal " + wholeSeconds(now - in.lastActivityAt) +
                  "s, link dead \u2192 disconnected (stream mapping preserved for auto-resume)");
        break;
      }
      case WatchdogVerdict::keepLive:
        // Forgetting the clock makes a later validating spell count from its own start.
        tables_.pristineValidatingSince.erase(row.id);
        break;
      case WatchdogVerdict::resetLiveWithoutTraffic:
        tables_.pristineValidatingSince.erase(row.id);
        // Confirmed, but no traffic was ever stamped: the runtime is reset while the status stays.
        resetConnectionRuntime(row.id, true);
        break;
      case WatchdogVerdict::demoteToValidating:
        // No new clock starts here. If the row is still validating without traffic at a later
        // tick, that tick starts it.
        tables_.pristineValidatingSince.erase(row.id);
        row.status = ArdvexConnectionStatus::validating;
        row.statusReason = "Waiting for endpoint validation";
        replaceConnection(i, row);
        clearConnectionMeters(row.id);
        break;
      case WatchdogVerdict::validatingWithTraffic:
        clearConnectionMeters(row.id);
        tables_.pristineValidatingSince.erase(row.id);
        break;
      case WatchdogVerdict::startPristineClock:
        clearConnectionMeters(row.id);
        tables_.pristineValidatingSince[row.id] = now;
        break;
      case WatchdogVerdict::waitPristine:
        // The clock is left untouched; restarting it on each tick would keep the limit from ever
        // being reached.
        clearConnectionMeters(row.id);
        break;
      case WatchdogVerdict::dropToListening:
        clearConnectionMeters(row.id);
        // Read afresh after the meters were cleared, so that writing the row back does not restore
        // values from the older copy.
        row = connections()[i];
        row.status = ArdvexConnectionStatus::unknown;
        row.statusReason = "Listening \u2014 no peer";
        replaceConnection(i, row);
        resetConnectionRuntime(row.id, true);
        tables_.pristineValidatingSince.erase(row.id);
        // The dereference holds because this verdict is returned only when the clock was set, and
        // `in` keeps its own copy after the erase above.
        logStatus("Connection " + row.name + " validating " + wholeSeconds(now - *in.pristineValidatingSince) +
                  "s with no peer \u2014 status \u2192 listening (gray)");
        break;
    }
  }
}

}  // namespace ardvex::app
