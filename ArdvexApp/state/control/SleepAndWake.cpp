// Sleep and wake: before sleep the reconnect backoff pauses (the engine
// keeps running); after wake a running engine is torn down and started
// afresh, the audio engine with it, and an idle one stays idle.
//
// The pair is idempotent through isSystemAsleep_: a second will-sleep, or a
// wake without a recorded sleep, changes nothing. Nothing else reads the
// flag: a route change while asleep may still schedule a reconnect, which
// the wake's connect cycle cancels.

#include "ArdvexApp/state/BridgeAppState.h"

namespace ardvex::app {

void BridgeAppState::handleSystemWillSleep() {
  assertGuiThread();
  if (isSystemAsleep_) return;
  isSystemAsleep_ = true;
  cancelReconnect();
  logStatus("System sleeping \u2014 paused reconnect; will re-establish on wake");
}

void BridgeAppState::handleSystemDidWake() {
  assertGuiThread();
  if (!isSystemAsleep_) return;
  isSystemAsleep_ = false;
  if (!isRunning()) {
    logStatus("System woke \u2014 engine idle, nothing to re-establish");
    return;
  }
  const std::string text = "Woke from sleep; re-establishing connections...";
  setStatusText(text);
  logStatus(text);
  disconnectEngine(false);
  // The new cycle forgets the learnt peer streams and matched endpoints:
  // after a sleep the peers may sit behind other addresses.
  restartConnections(false);
}

void BridgeAppState::cancelReconnect() {
  assertGuiThread();
  reconnectTask_.reset();
  reconnectAttempt_ = 0;
  setReconnectGivenUp(false);
}

}  // namespace ardvex::app
