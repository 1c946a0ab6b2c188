// The two 50 ms debounces that turn a burst of patch, gain and mix edits
// into one engine update, and the two lighter updates the receive-runtime
// debounce ends in: receive routes with buffers, or buffers alone, both
// leaving the engine's transmit sessions (buckets, encoders) untouched.

#include "ArdvexApp/state/BridgeAppState.h"

namespace ardvex::app {
namespace {

const char* boolText(bool value) { return value ? "true" : "false"; }

}  // namespace

// The flag is cleared along with the tasks. Left set, it would turn the next buffers-only request
// into a route update.
void BridgeAppState::cancelRealtimeRouteUpdates() {
  realtimeReceiveRuntimeUpdateDebounceTask_.reset();
  realtimeAudioRouteUpdateDebounceTask_.reset();
  pendingReceiveRuntimeNeedsRoutes_ = false;
}

// Each call restarts the wait, so edits at 0, 30 and 60 ms lead to one update at about 110 ms.
void BridgeAppState::scheduleRealtimeAudioRouteUpdate() {
  assertGuiThread();
  // The full update covers whatever the receive-runtime debounce gathered.
  realtimeReceiveRuntimeUpdateDebounceTask_.reset();
  pendingReceiveRuntimeNeedsRoutes_ = false;
  restartTask(realtimeAudioRouteUpdateDebounceTask_, kRealtimeRouteUpdateDebounce,
              [this] { flushRealtimeAudioRouteUpdate(); });
}

void BridgeAppState::scheduleRealtimeReceiveRuntimeUpdate(bool needsRoutes) {
  assertGuiThread();
  // The need for routes sticks until the flush: a patch edit followed by a buffer change within
  // the same wait must still end in a route update, so a later false does not lower the flag.
  pendingReceiveRuntimeNeedsRoutes_ = pendingReceiveRuntimeNeedsRoutes_ || needsRoutes;
  restartTask(realtimeReceiveRuntimeUpdateDebounceTask_, kRealtimeRouteUpdateDebounce,
              [this] { flushRealtimeReceiveRuntimeUpdate(); });
}

void BridgeAppState::flushRealtimeAudioRouteUpdate() {
  // The handle is dropped before the update, so a wait started from within it would survive; a
  // reset afterwards would cancel that one.
  realtimeAudioRouteUpdateDebounceTask_.reset();
  updateAudioRoutes();
}

void BridgeAppState::flushRealtimeReceiveRuntimeUpdate() {
  // Taken into a local and cleared before anything else runs, so that a request made during the
  // update counts toward the next flush.
  const bool needsRoutes = pendingReceiveRuntimeNeedsRoutes_;
  pendingReceiveRuntimeNeedsRoutes_ = false;
  realtimeReceiveRuntimeUpdateDebounceTask_.reset();
  logRuntimeAudit("receive-runtime-update-flush",
                  {std::string("routes=") + boolText(needsRoutes), std::string("running=") + boolText(isRunning())});
  if (needsRoutes) {
    updateReceiveRoutes();
  } else {
    applyReceiveBufferUpdate();
  }
}

// Applies the receive side alone, measured against lastAppliedRoutes_, the record of what the
// engine was last given.
void BridgeAppState::updateReceiveRoutes() {
  assertGuiThread();
  ReceiveRouteTable routes = buildReceiveRoutes();
  ReceiveBufferSettings buffers = receiveBufferSettings();
  // Without recorded transmit sessions there is nothing to preserve, so the full update runs
  // instead.
  if (!lastAppliedRoutes_.transmitSessions) {
    updateAudioRoutes();
    return;
  }
  const bool global = automaticLatencyAdjustmentEnabled();
  // A cell switched on and off again within one wait ends here, with no audit line and no engine
  // call.
  if (lastAppliedRoutes_.receiveSideEquals(routes, buffers, global)) return;
  // The record has to change together with the engine calls below; if it fell behind, the
  // comparison above would repeat or skip updates.
  lastAppliedRoutes_.receiveRoutes = routes;
  lastAppliedRoutes_.receiveBuffers = buffers;
  lastAppliedRoutes_.automaticLatencyAdjustmentEnabled = global;

  const size_t crosspoints = receiveRouteCount(routes);
  std::vector<std::string> audit{"receiveCrosspoints=" + std::to_string(crosspoints)};
  for (auto& detail : receiveBufferAuditDetails(buffers)) audit.push_back(std::move(detail));
  audit.push_back("sendSessionsPreserved=" + std::to_string(lastAppliedRoutes_.transmitSessions->size()));
  audit.push_back(std::string("globalLatency=") + boolText(global));
  logRuntimeAudit("receive-routes-update", audit);

  engine_->setAutomaticLatencyAdjustmentEnabled(global);
  engine_->updateReceiveBuffers(buffers.buffers, buffers.automaticLatency, buffers.conservativeRelease);
  engine_->applyReceiveRouteUpdate(routes);
  logStatus("Receive routes updated: " + std::to_string(crosspoints) +
            " receive crosspoints; transmit sessions preserved");
}

void BridgeAppState::applyReceiveBufferUpdate() {
  assertGuiThread();
  ReceiveBufferSettings buffers = receiveBufferSettings();
  // Buffers alone are enough only on top of a complete earlier update. Missing transmit sessions,
  // missing receive routes or a changed automatic latency setting each call for the full update.
  if (!lastAppliedRoutes_.transmitSessions || !lastAppliedRoutes_.receiveRoutes ||
      lastAppliedRoutes_.automaticLatencyAdjustmentEnabled != automaticLatencyAdjustmentEnabled()) {
    updateAudioRoutes();
    return;
  }
  // Unchanged buffers cause neither an audit line nor an engine call.
  if (lastAppliedRoutes_.receiveBuffers == buffers) return;
  lastAppliedRoutes_.receiveBuffers = buffers;

  std::vector<std::string> audit = receiveBufferAuditDetails(buffers);
  audit.push_back("sendSessionsPreserved=" + std::to_string(lastAppliedRoutes_.transmitSessions->size()));
  logRuntimeAudit("receive-buffer-update", audit);
  engine_->updateReceiveBuffers(buffers.buffers, buffers.automaticLatency, buffers.conservativeRelease);
}

}  // namespace ardvex::app
