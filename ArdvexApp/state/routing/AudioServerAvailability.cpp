// The audio server as the user meets it: away at launch or gone while
// running, it is named on the status line and in the session log; its
// devices leave and return through the device listeners like any other
// device's (unplug handling, hot swap); and once it is back, the audio
// runtime runs again on the chosen devices without the user choosing them
// anew, which an ordinary unplug leaves to the user.

#include "ArdvexApp/state/BridgeAppState.h"

namespace ardvex::app {

void BridgeAppState::watchAudioServer() {
  assertGuiThread();
  if (!platform_.audioServer) return;
  // The observer first: a change between the read below and it would be lost.
  platform_.audioServer->setObserver([hop = hop_](const audio::AudioServerConnection::Availability& availability) {
    BridgeAppStateEvent event;
    event.k = BridgeAppStateEvent::audioServerChanged;
    event.value = availability.available ? 1 : 0;
    event.text = std::make_shared<const std::string>(availability.reason);
    hop->post(event);
  });
  const auto availability = platform_.audioServer->availability();
  if (availability.available) return;
  audioServerAvailable_ = false;
  audioServerUnavailableReason_ = availability.reason;
  audioResumePendingOnServer_ = true;
  logStatus(audioServerUnavailableText());
}

std::string BridgeAppState::audioServerUnavailableText() const {
  return "Audio server unavailable: " +
         (audioServerUnavailableReason_.empty() ? std::string("not connected") : audioServerUnavailableReason_);
}

void BridgeAppState::handleAudioServerAvailability(bool available, const std::string& reason) {
  assertGuiThread();
  if (available == audioServerAvailable_) return;
  audioServerAvailable_ = available;
  if (!available) {
    audioServerUnavailableReason_ = reason;
    audioResumePendingOnServer_ = true;
    // The devices are unpublished already: their removal runs its course
    // now (unplug handling while live), before the line says why.
    handleAudioDeviceListChange();
    setStatusText(audioServerUnavailableText());
    logStatus(statusText());
    return;
  }
  audioServerUnavailableReason_.clear();
  logStatus("Audio server connected: its devices are listed again");
  // The refresh resumes the audio runtime where the chosen devices are back.
  handleAudioDeviceListChange();
}

bool BridgeAppState::engineRunsOnSelectedDevices() const {
  std::optional<uint32_t> input;
  if (const auto device = selectedInputDevice()) input = device->id;
  // Built whole rather than assigned into: g++ 12 at -O3 takes the empty
  // optional's payload for uninitialised in the comparison below.
  std::optional<uint32_t> output = [&]() -> std::optional<uint32_t> {
    const auto device = selectedOutputDevice();
    if (!device) return std::nullopt;
    const auto playback = resolvePlaybackDevice(*device);
    return playback ? std::optional<uint32_t>(playback->id) : std::nullopt;
  }();
  // The virtual device runs engine-fed, without a unit of its own.
  if (const auto fed = engine_->runningEngineFedActivation()) {
    if (fed->transmit && isDriverDeviceID(input)) input.reset();
    if (fed->receive && isDriverDeviceID(selectedOutputDeviceID())) output.reset();
  }
  return engine_->currentInputDeviceID() == input && engine_->currentOutputDeviceID() == output;
}

void BridgeAppState::resumeAudioAfterServerReturn() {
  assertGuiThread();
  if (!audioResumePendingOnServer_ || !audioServerAvailable_ || !isRunning()) return;
  const bool everyChoiceListed = (!preferredInputDeviceUID_ || selectedInputDeviceID()) &&
                                 (!preferredOutputDeviceUID_ || selectedOutputDeviceID());
  if (engineRunsOnSelectedDevices()) {
    if (everyChoiceListed) audioResumePendingOnServer_ = false;
    return;
  }
  // What is listed runs now; a device still missing brings a further
  // rebuild when its return is refreshed.
  engine_->stop();
  try {
    startAudioRuntime();
  } catch (const std::exception& error) {
    setStatusText(std::string("Audio restart after the audio server returned failed: ") + error.what() +
                  ". Connection preserved.");
    logStatus(statusText());
    return;
  }
  resetLastAppliedRouteCaches();
  updateAudioRoutes();
  audioResumePendingOnServer_ = !everyChoiceListed;
  const auto input = engine_->currentInputDeviceID();
  const auto output = engine_->currentOutputDeviceID();
  logRuntimeAudit("audio-server-return-restart",
                  {"input=" + (input ? std::to_string(*input) : std::string("none")),
                   "output=" + (output ? std::to_string(*output) : std::string("none")),
                   std::string("waitingForDevices=") + (audioResumePendingOnServer_ ? "true" : "false"),
                   "connection=preserved"});
  setStatusText("Audio restarted on the chosen devices: the audio server is back");
  logStatus(statusText());
}

}  // namespace ardvex::app
