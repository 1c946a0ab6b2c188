// The capture and playback pickers' choice: resolved against the device
// list, remembered by ID and UID, and carried to a running engine one side
// at a time, so that no device change drops a connection.

#include <algorithm>

#include "ArdvexApp/state/BridgeAppState.h"
#include "ArdvexCore/engine/PCMBridgeError.h"

namespace ardvex::app {
namespace {

using Kind = devices::InternalAudioEndpoint::Kind;

bool usable(const devices::CoreAudioDeviceInfo& device, bool playback) {
  return (playback ? device.outputChannels : device.inputChannels) >= 1;
}

}  // namespace

// Resolves the choice, stores it, checks its sample rate and then takes one of four ways: the
// virtual device path, settings only while idle, a live capture swap or a live playback swap. An
// ID that is not listed, or has no channel on the wanted side, is handled like an empty choice and
// clears the side.
void BridgeAppState::selectAudioDevice(std::optional<uint32_t> deviceID, bool playback) {
  assertGuiThread();
  // Kept for two uses: putting all four values back when the rate check refuses the device, and
  // telling retargetTransmitRoutes which device the patches came from.
  const OptionalDeviceID previousInputID = selectedInputDeviceID();
  const OptionalDeviceID previousOutputID = selectedOutputDeviceID();
  const auto previousInputUID = preferredInputDeviceUID_;
  const auto previousOutputUID = preferredOutputDeviceUID_;

  std::optional<devices::CoreAudioDeviceInfo> device;
  if (deviceID) {
    for (const auto& entry : audioDevices()) {
      if (entry.id == *deviceID && usable(entry, playback)) {
        device = entry;
        break;
      }
    }
  }
  const OptionalDeviceID newID = device ? OptionalDeviceID(device->id) : std::nullopt;
  const bool live = isRunning();
  if ((playback ? previousOutputID : previousInputID) == newID) {
    // The same device again is a change only while its side runs nothing:
    // a device that was unplugged and came back is resumed this way.
    const auto engineSideID = playback ? engine_->currentOutputDeviceID() : engine_->currentInputDeviceID();
    const bool sideIdle = !engineSideID && !engine_->runningEngineFedActivation();
    // Choosing nothing twice ends here as well, because resuming needs a device.
    if (!(device && live && sideIdle)) return;
  }

  // Read before the selection is overwritten, as selectedOutputDevice looks at the stored
  // selection.
  const auto previousPlayback = selectedOutputDevice();
  const auto uid = device ? std::optional<std::string>(device->uid) : std::nullopt;
  if (playback) {
    setSelectedOutputDeviceID(newID);
    preferredOutputDeviceUID_ = uid;
  } else {
    setSelectedInputDeviceID(newID);
    preferredInputDeviceUID_ = uid;
  }
  const std::string name = device ? device->name : "Please Select";

  // Runs after the new choice is stored because the check reads the selection itself. A refusal
  // therefore has to restore both sides' IDs and UIDs and save again.
  if (const auto message = sampleRateUnsupportedMessage(playback)) {
    setSelectedInputDeviceID(previousInputID);
    setSelectedOutputDeviceID(previousOutputID);
    preferredInputDeviceUID_ = previousInputUID;
    preferredOutputDeviceUID_ = previousOutputUID;
    saveConfiguration();
    return reportWithAlert("Sample Rate Not Supported", *message);
  }
  saveConfiguration();

  // The last condition also catches leaving the virtual device: neither selection names it any
  // more, but the engine still runs in engine-fed mode and needs the same transition.
  if (isDriverDeviceID(selectedInputDeviceID()) || isDriverDeviceID(selectedOutputDeviceID()) ||
      engine_->runningEngineFedActivation()) {
    registerDriverHelperDaemon();
    // The patches go with the capture side to and from the virtual device
    // as to any other: the Transmit page shows them on the device chosen,
    // and left behind they would send nothing.
    if (!playback) {
      retargetTransmitRoutes(previousInputUID);
      saveConfiguration();
    }
    if (live) return applyEngineFedDeviceChange(name);
    // Choosing the virtual device switches the connections on at once.
    return restartConnections(false);
  }

  // Idle, only settings and patches change; no device is opened and no rate is set on it.
  if (!live) {
    if (!playback) {
      retargetTransmitRoutes(previousInputUID);
      saveConfiguration();
    }
    setStatusText(std::string(playback ? "Playback" : "Capture") + " device set to " + name);
    logStatus(statusText());
    return;
  }

  const auto report = [this](const std::string& text) {
    setStatusText(text);
    logStatus(text);
  };

  if (!playback) {
    if (!device) {
      try {
        // The empty selection is already stored and saved by now, so a throw here reports the
        // failure without bringing the old device back.
        engine_->stopInput();
      } catch (const std::exception& error) {
        return report(std::string("Input device clear failed: ") + error.what() + ". Connection preserved.");
      }
      clearLocalMeters();
      resetLastAppliedRouteCaches();
      logRuntimeAudit("capture-device-hot-swap",
                      {"device=none", "receivePlayback=preserved", "routeUpdate=true", "connection=preserved"});
      updateAudioRoutes();
      return report("Transmit capture device cleared; receive playback preserved");
    }
    try {
      // The engine gets the rate the device really runs at, not the one asked for: a request for
      // 48000 on a device that stays at 44100 returns 44100. It is set before the restart so that
      // the input opens with it.
      const int64_t rate = applyDeviceSampleRate(*device, rawValue(outgoingSampleRate()), false);
      engine_->setCaptureSampleRate(rate);
      engine_->restartInput(device->id);
    } catch (const std::exception& error) {
      return report(std::string("Input device hot-swap failed: ") + error.what() + ". Connection preserved.");
    }
    resetLastAppliedRouteCaches();
    logRuntimeAudit("capture-device-hot-swap", {"device=" + name, "receivePlayback=preserved", "routeUpdate=true",
                                                "connection=preserved"});
    // Patches move to the new device before the route update, which would otherwise work from the
    // old UIDs. The save after it stores the moved patches.
    retargetTransmitRoutes(previousInputUID);
    updateAudioRoutes();
    saveConfiguration();
    return report("Transmit capture device set to " + name + "; receive playback preserved");
  }

  // Hog mode on the old device is given up before another one is opened or the side is cleared.
  if (previousPlayback) releaseExclusiveAccess();
  // Affects only the wording of the audit entries and status texts below, not what happens to the
  // audio.
  const bool captureSelected = selectedInputDevice().has_value();
  if (!device) {
    try {
      engine_->stopOutput();
    } catch (const std::exception& error) {
      return report(std::string("Output device clear failed: ") + error.what() + ". Connection preserved.");
    }
    resetLastAppliedReceiveRouteCaches();
    if (captureSelected) {
      logRuntimeAudit("playback-device-cleared", {"device=none", "captureInput=preserved", "transport=preserved",
                                                  "receivePlayback=paused", "routeUpdate=true", "connection=preserved"});
    } else {
      logRuntimeAudit("playback-device-cleared",
                      {"device=none", "captureInput=none", "transport=preserved", "audioRuntime=preserved",
                       "receivePlayback=paused", "routeUpdate=true", "connection=preserved"});
    }
    updateReceiveRoutes();
    return report(captureSelected ? "Receive playback device cleared; transmit and connection preserved"
                                  : "Receive playback device cleared; connection and receive runtime preserved");
  }

  const auto failed = [&](const std::exception& error) {
    report(std::string("Output device hot-swap failed: ") + error.what() + ". Connection preserved.");
  };
  // System Default Output opens whatever device the system plays on now,
  // and is never held (the runtime start treats it the same way).
  const bool followsDefaultOutput = device->id == kSystemDefaultOutputDeviceID;
  // From here target is the device that is opened, while device stays the user's choice and
  // supplies the name in messages. They differ only for System Default Output.
  std::optional<devices::CoreAudioDeviceInfo> target = device;
  if (followsDefaultOutput) {
    target = resolvePlaybackDevice(*device);
    if (!target) {
      return failed(engine::PCMBridgeError::coreAudio(
          "System Default Output has no active device. Pick an output in the system's Sound settings."));
    }
  }
  int64_t rate = 0;
  try {
    // A rate failure ends the swap before hog mode is taken or the output restarted. Unlike on the
    // capture side, the returned rate is only logged.
    rate = applyDeviceSampleRate(*target, rawValue(incomingSampleRate()), true);
  } catch (const std::exception& error) {
    return failed(error);
  }
  if (openExclusiveAccess() && !followsDefaultOutput) {
    try {
      acquireExclusiveAccess(*device);
    } catch (const std::exception& error) {
      // A refused hog mode does not stop the swap: the switch is turned off and saved, the user is
      // told, and the output still opens without exclusive access.
      setOpenExclusiveAccess(false);
      saveConfiguration();
      reportWithAlert("Exclusive Access", "Couldn't set hog mode on playback device " + name + ": " + error.what());
    }
  }
  try {
    engine_->restartOutput(target->id);
  } catch (const std::exception& error) {
    // Hog mode on a device we do not play on would only keep others out.
    releaseExclusiveAccess();
    return failed(error);
  }
  // Recorded only once the output has opened, and as the real device's ID, not the placeholder's.
  if (followsDefaultOutput) lastBoundDefaultOutputID_ = target->id;
  resetLastAppliedReceiveRouteCaches();
  logRuntimeAudit("playback-device-hot-swap",
                  {"device=" + name, std::string("captureInput=") + (captureSelected ? "preserved" : "none"),
                   "receivePlayback=fresh", "routeUpdate=true", "sampleRate=" + std::to_string(rate),
                   "connection=preserved"});
  updateReceiveRoutes();
  report("Receive playback device set to " + name + "; audio runtime preserved");
}

// Moves patches from the previous capture device to the one selected now, so the new selection
// must be stored first. Without a previous UID every patch from a capture input to a connection
// moves. Clearing the device returns early and leaves the patches as they are; the next choice
// then has no previous UID and picks them all up.
void BridgeAppState::retargetTransmitRoutes(const std::optional<std::string>& previousUID) {
  assertGuiThread();
  const auto device = selectedInputDevice();
  if (!device) return;
  // Channels above the limit are dropped, not remapped. On a 2-channel device a patch from channel
  // 2 stays on channel 2, while one from channel 3 is removed.
  const int64_t limit = std::min<int64_t>(device->inputChannels, 128);
  if (limit < 1) return;
  std::vector<devices::InternalRoute> moved;
  bool changed = false;
  for (const auto& [destination, route] : bridgeRouting_.routes()) {
    const bool qualifies = route.source.kind == Kind::coreAudioInput &&
                           route.destination.kind == Kind::connectionOutput &&
                           (!previousUID || route.source.deviceUID == *previousUID);
    if (!qualifies) {
      // Other patches are copied unchanged, because the list built here replaces the routes as a
      // whole.
      moved.push_back(route);
      continue;
    }
    if (route.source.channel > limit) {
      changed = true;
      continue;
    }
    if (route.source.deviceUID != device->uid) changed = true;
    devices::InternalRoute retargeted = route;
    retargeted.source = {Kind::coreAudioInput, device->uid, device->name, route.source.channel};
    moved.push_back(std::move(retargeted));
  }
  // Without a dropped patch or a different UID the routing is not rewritten; a new device name
  // alone does not count as a change.
  if (!changed) return;
  bridgeRouting_.replaceRoutes(moved);
  logStatus("Transmit routes retargeted to " + device->name);
}

}  // namespace ardvex::app
