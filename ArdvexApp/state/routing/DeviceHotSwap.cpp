// A device that vanishes or returns while connections run, and changes that
// involve the virtual device: only the side that changed is touched; the
// transport, the rows and their sessions never are.

#include "ArdvexApp/state/BridgeAppState.h"
#include "ArdvexCore/devices/ArdvexDriver.h"

namespace ardvex::app {
namespace {

// The virtual device always runs 128 channels at 48 kHz.
constexpr uint32_t kDriverChannels = 128;
constexpr uint32_t kDriverSampleRate = 48000;

// The ID alone is not enough: a device whose entry shows 0 output channels does not count as
// listed for playback, even when its ID matches.
bool listed(const AudioDeviceList& devices, uint32_t id, bool playback) {
  for (const auto& device : devices) {
    if (device.id == id && (playback ? device.outputChannels : device.inputChannels) >= 1) return true;
  }
  return false;
}

}  // namespace

// Stops the capture side only. If the engine throws, the method returns before the meters, the
// route caches or the routes are touched, and the failure shows up as status text only.
void BridgeAppState::captureDeviceUnplugged() {
  assertGuiThread();
  try {
    engine_->stopInput();
  } catch (const std::exception& error) {
    setStatusText(std::string("Input device clear after unplug failed: ") + error.what() + ". Connection preserved.");
    logStatus(statusText());
    return;
  }
  clearLocalMeters();
  // The caches are reset before the routes are handed over again. Every path here that stops,
  // restarts or transitions a side keeps this order: engine first, then caches, then route update.
  resetLastAppliedRouteCaches();
  logRuntimeAudit("capture-device-unplugged",
                  {"device=none", "receivePlayback=preserved", "routeUpdate=true", "connection=preserved"});
  updateAudioRoutes();
  setStatusText("Transmit capture device unplugged — select a device to resume");
  logStatus(statusText());
}

void BridgeAppState::playbackDeviceUnplugged() {
  assertGuiThread();
  // Hog mode on the vanished device is given up before its unit goes.
  releaseExclusiveAccess();
  try {
    engine_->stopOutput();
  } catch (const std::exception& error) {
    setStatusText(std::string("Output device clear after unplug failed: ") + error.what() + ". Connection preserved.");
    logStatus(statusText());
    return;
  }
  resetLastAppliedReceiveRouteCaches();
  logRuntimeAudit("playback-device-unplugged", {"device=none", "transport=preserved", "receivePlayback=paused",
                                                "routeUpdate=true", "connection=preserved"});
  updateReceiveRoutes();
  setStatusText("Receive playback device unplugged — select a device to resume");
  logStatus(statusText());
  // Comes last, after the unplug status is set and logged, and is not reached when stopping the
  // output failed.
  reportTransmissionStoppedWithOutput();
}

// Returns true when it took over the device change, so the caller must not re-bind as well. True
// does not mean success: applyEngineFedDeviceChange returns nothing and reports its own failures
// as status text.
bool BridgeAppState::engageSelectedDriver() {
  assertGuiThread();
  const bool driverSelected = isDriverDeviceID(selectedInputDeviceID()) || isDriverDeviceID(selectedOutputDeviceID());
  if (!driverSelected || engine_->runningEngineFedActivation() || connectionState() != ConnectionState::connected) {
    return false;
  }
  logStatus("Ardvex driver selected but engine-fed pump not running — engaging (autostart bind miss)");
  applyEngineFedDeviceChange(devices::ArdvexDriver::deviceName);
  return true;
}

void BridgeAppState::rebindReturnedDevices() {
  assertGuiThread();
  // Tried before the running check, because it has its own condition, a connected state, and
  // replaces the per-side re-binding below entirely.
  if (engageSelectedDriver()) return;
  if (!isRunning()) return;

  // Only a side whose unit still runs on a stale ID is re-bound; a side
  // the unplug stopped waits for the user's choice.
  const auto staleInput = engine_->currentInputDeviceID();
  const auto input = selectedInputDeviceID();
  // With the engine on ID 71 and the selection now at 85, the input restarts on 85, provided 85 is
  // listed with an input channel. Equal IDs leave the side alone, so repeated calls do not
  // interrupt audio.
  if (input && staleInput && *staleInput != *input && listed(audioDevices(), *input, false)) {
    try {
      engine_->restartInput(*input);
      resetLastAppliedRouteCaches();
      updateAudioRoutes();
      logRuntimeAudit("device-replug-rebind", {"side=input", "newID=" + std::to_string(*input),
                                               "staleID=" + std::to_string(*staleInput)});
      logStatus("Input device returned with a new handle — re-bound live engine");
    } catch (const std::exception& error) {
      logStatus(std::string("Input device re-bind after replug failed: ") + error.what());
    }
  }
  const auto staleOutput = engine_->currentOutputDeviceID();
  const auto output = selectedOutputDeviceID();
  // System Default Output is left out because the engine is opened on the real device behind it.
  // Comparing that ID with the placeholder would show a mismatch on a healthy output.
  if (output && *output != kSystemDefaultOutputDeviceID && staleOutput && *staleOutput != *output &&
      listed(audioDevices(), *output, true)) {
    try {
      engine_->restartOutput(*output);
      resetLastAppliedReceiveRouteCaches();
      updateReceiveRoutes();
      logRuntimeAudit("device-replug-rebind", {"side=output", "newID=" + std::to_string(*output),
                                               "staleID=" + std::to_string(*staleOutput)});
      logStatus("Output device returned with a new handle — re-bound live engine");
    } catch (const std::exception& error) {
      logStatus(std::string("Output device re-bind after replug failed: ") + error.what());
    }
  }
}

// Works from the current selection, which callers must have updated first; deviceName only goes
// into messages and the log.
void BridgeAppState::applyEngineFedDeviceChange(const std::string& deviceName) {
  assertGuiThread();
  const auto capture = selectedInputDevice();
  std::optional<devices::CoreAudioDeviceInfo> playback;
  if (const auto selection = selectedOutputDevice()) playback = resolvePlaybackDevice(*selection);
  // An ID of 0 tells the engine that the side has no device, be it unselected, missing from the
  // list or unresolved.
  const uint32_t captureID = capture ? capture->id : 0;
  const uint32_t playbackID = playback ? playback->id : 0;

  std::string event;
  // True means the engine changed the one side in place. False leads to the full stop and start
  // below, which interrupts both sides.
  if (engine_->transitionEngineFedSide(captureID, playbackID, kDriverChannels, kDriverSampleRate)) {
    resetLastAppliedRouteCaches();
    updateAudioRoutes();
    event = "engine-fed-side-transition";
  } else {
    engine_->stop();
    try {
      startAudioRuntime();
    } catch (const std::exception& error) {
      // The engine stays stopped; the transport and rows are untouched.
      setStatusText("Audio device set to " + deviceName + " failed: " + error.what() + ". Connection preserved.");
      logStatus(statusText());
      return;
    }
    resetLastAppliedRouteCaches();
    updateAudioRoutes();
    event = "engine-fed-device-rebuild";
  }
  std::vector<std::string> details{"device=" + deviceName,
                                   std::string("engineFed=") + (engine_->runningEngineFedActivation() ? "true" : "false"),
                                   "connection=preserved"};
  // Added for the in-place transition only, since a rebuild stops the other side too.
  if (event == "engine-fed-side-transition") details.push_back("otherSidePlayback=preserved");
  logRuntimeAudit(event, details);
  saveConfiguration();
  setStatusText("Audio device set to " + deviceName + "; connection preserved");
  logStatus(statusText());
}

}  // namespace ardvex::app
