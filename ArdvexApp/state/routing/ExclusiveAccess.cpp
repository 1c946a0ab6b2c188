// Hog mode on the playback device, the two General-page switches that act
// on the running engine (exclusive access, global receive latency).

#include "ArdvexApp/state/BridgeAppState.h"
#include "ArdvexCore/engine/CoreAudioPCMBridge.h"

namespace ardvex::app {
namespace {

const char* flag(bool value) { return value ? "true" : "false"; }

}  // namespace

void BridgeAppState::acquireExclusiveAccess(const devices::CoreAudioDeviceInfo& device) {
  assertGuiThread();
  if (!openExclusiveAccess()) return;
  if (exclusiveAccessDeviceID_ == device.id) return;
  releaseExclusiveAccess();
  // Throws before anything is recorded: a refused device is not held.
  engine::CoreAudioPCMBridge::setHogMode(device.id, true);
  exclusiveAccessDeviceID_ = device.id;
  exclusiveAccessDeviceName_ = device.name;
  logStatus("Exclusive access acquired on " + device.name);
}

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

void BridgeAppState::setOpenExclusiveAccess() {
  assertGuiThread();
  if (isUILocked()) return beep();
  saveConfiguration();
  const bool running = isRunning();
  const bool wanted = openExclusiveAccess();
  const auto device = selectedOutputDevice();
  logRuntimeAudit("exclusive-access-change", {std::string("enabled=") + flag(wanted),
                                              std::string("running=") + flag(running),
                                              "device=" + (device ? device->name : std::string("none"))});
  if (!running) {
    // Switched on while idle: the next audio runtime start takes hog mode.
    if (!wanted) releaseExclusiveAccess();
    return;
  }
  if (!wanted) {
    releaseExclusiveAccess();
    setStatusText("Exclusive access disabled");
    return;
  }
  auto refuse = [this](const std::string& text) {
    setOpenExclusiveAccess(false);
    saveConfiguration();
    setStatusText(text);
    logStatus(text);
    showAlert("Exclusive Access", text);
  };
  if (!device) return refuse("Choose a Receive Playback Device before enabling Exclusive Access.");
  try {
    acquireExclusiveAccess(*device);
    setStatusText("Exclusive access acquired on " + device->name);
  } catch (const std::exception& error) {
    refuse("Couldn't set hog mode on playback device " + device->name + ": " + error.what());
  }
}

void BridgeAppState::setAutomaticLatencyAdjustmentEnabled() {
  assertGuiThread();
  if (isUILocked()) return beep();
  saveConfiguration();
  const bool running = isRunning();
  const bool enabled = automaticLatencyAdjustmentEnabled();
  logRuntimeAudit("global-receive-latency-change", {std::string("enabled=") + flag(enabled),
                                                    std::string("running=") + flag(running),
                                                    "routeUpdate=receive-routes-only"});
  // While running the receive-only update hands the switch over with the
  // buffers and routes it changes; idle, the engine just keeps the value.
  if (running) {
    scheduleRealtimeReceiveRuntimeUpdate(true);
  } else {
    engine_->setAutomaticLatencyAdjustmentEnabled(enabled);
  }
}

}  // namespace ardvex::app
