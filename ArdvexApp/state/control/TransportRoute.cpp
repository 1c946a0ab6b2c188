// The transport's overall route as the application shows it, and the
// reconnect backoff after a drop.
//
// The route reaches this side as a mark on the hop; the drain hands over
// the transport's last reported route, so a report that a later one
// superseded (the stop's "disconnected" after a restart already reported
// "checking") is never applied.

#include "ArdvexApp/state/BridgeAppState.h"
#include "ArdvexApp/state/control/ReconnectBackoff.h"
#include "ArdvexApp/state/model/UrlAuthority.h"

namespace ardvex::app {

void BridgeAppState::handleRouteChange(BridgeRoute newRoute) {
  assertGuiThread();
  setRoute(newRoute);
  switch (newRoute) {
    case BridgeRoute::disconnected:
      setStatusForEnabledConnections(ArdvexConnectionStatus::unknown);
      logStatus("Transport disconnected");
      scheduleReconnect();
      break;
    case BridgeRoute::checking:
      logStatus("Transport checking");
      break;
    case BridgeRoute::direct:
      reconnectAttempt_ = 0;
      setConnectionState(ConnectionState::connected);
      setStatusText("Direct UDP connected");
      broadcastControlMessage();
      logStatus("Direct UDP connected");
      // The virtual device listed only after the engine had started without
      // it, while connecting, waited for a device refresh that need never
      // come: a studio sending from it sent nothing.
      engageSelectedDriver();
      break;
  }
}

void BridgeAppState::setStatusForEnabledConnections(ArdvexConnectionStatus status) {
  assertGuiThread();
  const size_t count = connections().size();
  for (size_t i = 0; i < count && i < connections().size(); ++i) {
    auto row = connections()[i];
    if (!row.enabled) continue;
    row.status = status;
    if (status == ArdvexConnectionStatus::unknown) row.statusReason = "Not connected";
    replaceConnection(i, row);
    resetConnectionRuntime(row.id, true);
  }
}

void BridgeAppState::scheduleReconnect() {
  assertGuiThread();
  if (!isRunning()) return;
  const auto target = selectedConnection();
  if (!target || !target->enabled) return;
  if (normalizedHost(target->host).empty() && !target->udpMatchEnabled) return;
  auto rows = connections();
  for (auto& row : rows) {
    const bool live = row.status == ArdvexConnectionStatus::subscribed ||
                      row.status == ArdvexConnectionStatus::warning || row.status == ArdvexConnectionStatus::validating;
    if (!live || (row.configIssue && !row.configIssue->empty())) continue;
    row.status = ArdvexConnectionStatus::validating;
    row.statusReason = "Connecting\u2026";
  }
  setConnections(std::move(rows));
  if (reconnectAttempt_ < ReconnectBackoff::kMaxAttempts) {
    reconnectTask_.reset();
    const double delay = ReconnectBackoff::delaySeconds(reconnectAttempt_);
    ++reconnectAttempt_;
    setStatusText(ReconnectBackoff::reconnectingText(delay, reconnectAttempt_));
    logStatus(ReconnectBackoff::willRetryText(target->name, delay, reconnectAttempt_));
    const auto wait = std::chrono::milliseconds(int64_t(delay * 1000));
    reconnectTask_ = platform_.scheduler->singleShot(wait, [this, row = *target] {
      // The task goes with its own timer: keep what it needs on the stack.
      auto* self = this;
      const ArdvexConnection copy = row;
      self->reconnectTask_.reset();
      self->attemptReconnect(copy);
    });
    return;
  }
  setReconnectGivenUp(true);
  rows = connections();
  for (auto& row : rows) {
    if (!row.enabled || row.status != ArdvexConnectionStatus::validating) continue;
    row.status = ArdvexConnectionStatus::disconnected;
    row.statusReason = "Disconnected";
  }
  setConnections(std::move(rows));
  setStatusText(ReconnectBackoff::gaveUpText());
  logStatus(ReconnectBackoff::gaveUpText());
}

void BridgeAppState::attemptReconnect(const ArdvexConnection& row) {
  assertGuiThread();
  // A route that came back while the task slept ends the attempt.
  if (route() != BridgeRoute::disconnected) return;
  const std::string text = ReconnectBackoff::attemptText(reconnectAttempt_, row.name);
  setStatusText(text);
  logStatus(text);
  // The learnt stream and endpoint maps stay, so the audio finds its
  // streams where they were.
  restartConnections(true);
}

}  // namespace ardvex::app
