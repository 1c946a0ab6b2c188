#include "ArdvexApp/state/BridgeAppStateFields.h"

namespace ardvex::app {

BridgeAppStateFields::BridgeAppStateFields() = default;
BridgeAppStateFields::~BridgeAppStateFields() = default;

void BridgeAppStateFields::scheduleChanged() {
  if (changePending_) return;
  changePending_ = true;
  // A queued call to ourselves on our own thread: it runs after the current
  // operation, so a burst of stores announces itself once.
  QMetaObject::invokeMethod(this, &BridgeAppStateFields::emitPendingChange, Qt::QueuedConnection);
}

void BridgeAppStateFields::emitPendingChange() {
  if (!changePending_) return;
  changePending_ = false;
  Q_EMIT changed();
}

}  // namespace ardvex::app
