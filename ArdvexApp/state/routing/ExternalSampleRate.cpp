// The rate settings follow the devices: at once when a selected device's
// nominal rate changes while live, and 0.5 s after a rate change or a
// device choice, when the selected devices are read back (a device locked
// to an external clock keeps its own rate). The audio keeps running: the
// routes are handed to the engine again, no connection drops.

#include <cmath>

#include "ArdvexApp/state/BridgeAppState.h"
#include "ArdvexCore/devices/CoreAudioDeviceScanner.h"

namespace ardvex::app {

void BridgeAppState::followExternalSampleRate(uint32_t deviceID) {
  assertGuiThread();
  if (!isRunning()) return;
  // A device held exclusively moves only through this application.
  if (exclusiveAccessDeviceID() == deviceID) return;
  const auto nominal = devices::CoreAudioDeviceScanner::nominalSampleRate(deviceID);
  if (!nominal || !std::isfinite(*nominal)) return;
  const auto rate = connectSampleRateFromRawValue(static_cast<int64_t>(std::round(*nominal)));
  if (!rate) return;
  const bool shared = isSameDeviceForBothSides();
  const bool isCapture = selectedInputDeviceID() == deviceID;
  const bool isPlayback = selectedOutputDeviceID() == deviceID;
  if (!isCapture && !isPlayback) return;
  bool captureChanged = false;
  bool playbackChanged = false;
  if (isCapture && outgoingSampleRate() != *rate) {
    setOutgoingSampleRate(*rate);
    captureChanged = true;
  }
  if ((isPlayback || (isCapture && shared)) && incomingSampleRate() != *rate) {
    setIncomingSampleRate(*rate);
    playbackChanged = true;
  }
  if (!captureChanged && !playbackChanged) return;
  saveConfiguration();
  setStatusText("Device sample rate changed externally to " + std::string(label(*rate)) + "; adopted");
  logStatus(statusText());
  logRuntimeAudit("external-sample-rate-follow", {"device=" + std::to_string(deviceID),
                                                  "rate=" + std::to_string(rawValue(*rate)),
                                                  std::string("shared=") + (shared ? "true" : "false")});
  if (captureChanged) updateAudioRoutes();
  if (playbackChanged) updateReceiveRoutes();
}

void BridgeAppState::scheduleDeviceRateReconcile() {
  assertGuiThread();
  restartTask(deviceRateReconcileTimer_, kDeviceRateReconcileDelay, [this] { deviceRateReconcileTimerFired(); });
}

void BridgeAppState::deviceRateReconcileTimerFired() {
  assertGuiThread();
  reconcileDeviceRates();
}

void BridgeAppState::reconcileDeviceRates() {
  assertGuiThread();
  // Both sides are read, whatever the first one gave.
  const bool captureChanged = reconcileDeviceRate(selectedInputDeviceID(), false);
  const bool playbackChanged = reconcileDeviceRate(selectedOutputDeviceID(), true);
  if (!captureChanged && !playbackChanged) return;
  setStatusText("Audio device is clock-locked; followed its rate");
  logStatus(statusText());
  updateAudioRoutes();
  updateReceiveRoutes();
}

bool BridgeAppState::reconcileDeviceRate(std::optional<uint32_t> deviceID, bool playback) {
  if (!deviceID || *deviceID == 0) return false;
  const auto nominal = devices::CoreAudioDeviceScanner::nominalSampleRate(*deviceID);
  if (!nominal || !std::isfinite(*nominal)) return false;
  return adoptDeviceSampleRate(static_cast<int64_t>(std::round(*nominal)), playback);
}

}  // namespace ardvex::app
