// The status texts the transport and the audio engine report, once they
// have hopped to the GUI thread. The engine's "PCM audio:" progress lines
// never get here: its closure logs them on the engine's thread.

#include "ArdvexApp/state/BridgeAppState.h"

namespace ardvex::app {

void BridgeAppState::handleTransportStatus(const std::string& text) {
  assertGuiThread();
  logStatus(text);
  // The listener's readiness is routine: the status line keeps what the
  // connect cycle put there.
  if (text.find("listener ready") == std::string::npos) setStatusText(text);
}

void BridgeAppState::handleAudioEngineStatus(const std::string& text) {
  assertGuiThread();
  if (text.starts_with("HAL AudioUnit stopped: Core Audio")) {
    handleAudioRuntimeStopped(text);
    return;
  }
  if (text.starts_with("HAL AudioUnit output device went away")) {
    logStatus(text);
    reportTransmissionStoppedWithOutput();
    return;
  }
  if (text.starts_with("HAL AudioUnit started:")) {
    setHalStatusText("Started");
  } else if (text.starts_with("PCM runtime attached to HAL AudioUnit") ||
             text.starts_with("HAL AudioUnit engine selected")) {
    setHalStatusText("Starting");
  }
  logStatus(text);
}

void BridgeAppState::reportTransmissionStoppedWithOutput() {
  assertGuiThread();
  // The engine lets its input unit do capture work only beside a running
  // output: with the output gone and the input unit kept, nothing is sent.
  if (!engine_->hasInputUnit() || engine_->isRunning()) return;
  const std::string text =
      "Transmission stopped: the output device went away and capture waits for an output — select a playback "
      "device to send again";
  if (statusText() == text) return;
  setStatusText(text);
  logStatus(text);
}

void BridgeAppState::handleAudioRuntimeStopped(const std::string& text) {
  assertGuiThread();
  // The device went away under the engine; the links stay up, so a device
  // that returns plays again without reconnecting.
  logRuntimeAudit("audio-runtime-stopped", {"message=" + text, "transport=preserved", "connection=preserved"});
  releaseExclusiveAccess();
  setLocalDeviceSampleRateConverted(false);
  setHalStatusText("Stopped");
  setStatusText(text);
  logStatus(text);
}

}  // namespace ardvex::app
