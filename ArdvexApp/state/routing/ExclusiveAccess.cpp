// Giving back hog mode on the playback device this process holds.

#include "ArdvexApp/state/BridgeAppState.h"
#include "ArdvexCore/engine/CoreAudioPCMBridge.h"

namespace ardvex::app {

void BridgeAppState::releaseExclusiveAccess() {
  assertGuiThread();
  if (!exclusiveAccessDeviceID_) return;
  const std::string name = exclusiveAccessDeviceName_.value_or("playback device");
  try {
    engine::CoreAudioPCMBridge::setHogMode(*exclusiveAccessDeviceID_, false);
    logStatus("Exclusive access released on " + name);
  } catch (const std::exception& error) {
    logStatus(std::string("Exclusive access release failed: ") + error.what());
  }
  // Released either way: a device that refuses now is not held by us again.
  exclusiveAccessDeviceID_.reset();
  exclusiveAccessDeviceName_.reset();
}

}  // namespace ardvex::app
