// Bringing the audio engine up on the selected devices: one of four engine
// variants, the device rates applied and adopted, packet size and receive
// buffer from the connection list, the routes handed over before the start,
// and hog mode on the playback device when the user asked for it.

#include "ArdvexApp/state/BridgeAppState.h"
#include "ArdvexCore/engine/PCMBridgeError.h"
#include "ArdvexCore/policies/ArdvexCodecPolicy.h"

namespace ardvex::app {
namespace {

constexpr double kIdleTransmitLatencyMs = 2.5;
constexpr double kIdleReceiveBufferMs = 80.0;
constexpr double kEngineBlockMs = 2.5;

}  // namespace

void BridgeAppState::clearLocalMeters() {
  localMeterCoalescer_->clear();
  setLocalMeters(LevelArray(kMeterChannels, 0.0f));
}

void BridgeAppState::startAudioRuntime() {
  assertGuiThread();
  if (isDriverDeviceID(selectedInputDeviceID()) || isDriverDeviceID(selectedOutputDeviceID())) {
    registerDriverHelperDaemon();
  }

  const auto capture = selectedInputDevice();
  const auto playbackSelection = selectedOutputDevice();
  std::optional<devices::CoreAudioDeviceInfo> playback;
  if (playbackSelection) {
    playback = resolvePlaybackDevice(*playbackSelection);
    if (!playback) {
      throw engine::PCMBridgeError::coreAudio(
          "System Default Output has no active device. Pick an output in the system's Sound settings.");
    }
  }
  const bool followsDefaultOutput = playbackSelection && playbackSelection->id == kSystemDefaultOutputDeviceID;
  lastBoundDefaultOutputID_ = followsDefaultOutput ? std::optional<uint32_t>(playback->id) : std::nullopt;

  const int64_t outgoingHz = rawValue(outgoingSampleRate());
  const int64_t incomingHz = rawValue(incomingSampleRate());
  int64_t captureHz = outgoingHz;
  std::optional<int64_t> playbackHz;
  if (capture && playback && capture->id == playback->id) {
    // One device serves both sides: it can run at one rate only.
    if (outgoingHz != incomingHz) {
      throw engine::PCMBridgeError::coreAudio(
          "The same audio device is selected for Transmit and Receive. Set Capture and Playback to the same Sample "
          "Rate.");
    }
    captureHz = applyDeviceSampleRate(*capture, outgoingHz, false);
    playbackHz = captureHz;
  } else if (capture) {
    captureHz = applyDeviceSampleRate(*capture, outgoingHz, false);
  } else {
    clearLocalMeters();
  }
  if (!playbackHz) playbackHz = playback ? applyDeviceSampleRate(*playback, incomingHz, true) : incomingHz;

  if (capture) adoptDeviceSampleRate(captureHz, false);
  if (playback) adoptDeviceSampleRate(*playbackHz, true);

  // The first sending row sets the packet size; the Opus modes always cut
  // on a 48 kHz basis whatever the device runs at.
  double latencyMs = kIdleTransmitLatencyMs;
  int64_t packetRate = captureHz;
  for (const auto& row : connections()) {
    if (!row.enabled || !row.transmitEnabled) continue;
    latencyMs = row.transmitLatencyMs;
    const bool opus = row.transmitMode == TransmitStreamMode::audio || row.transmitMode == TransmitStreamMode::voice;
    packetRate = opus ? 48000 : captureHz;
    break;
  }
  double bufferMs = kIdleReceiveBufferMs;
  for (const auto& row : connections()) {
    if (!row.enabled || !row.receiveEnabled) continue;
    bufferMs = row.receiveAudioBufferMs;
    break;
  }
  engine_->configure(ArdvexCodecPolicy::frameCount(latencyMs, packetRate), captureHz, *playbackHz,
                     automaticLatencyAdjustmentEnabled(), ArdvexCodecPolicy::nearestReceiveBufferMs(bufferMs),
                     kEngineBlockMs);

  resetLastAppliedRouteCaches();
  updateAudioRoutes();

  // The default output moves with the system: it is never held.
  if (playback && !followsDefaultOutput) {
    try {
      acquireExclusiveAccess(*playback);
    } catch (const std::exception& error) {
      const std::string text =
          "Couldn't set hog mode on playback device " + playback->name + ": " + error.what();
      logStatus(text);
      throw engine::PCMBridgeError::coreAudio(text);
    }
  }

  try {
    if (capture && playback) {
      engine_->start(capture->id, playback->id);
      logStatus("Real PCM audio enabled: capture " + capture->name + " -> playback " + playback->name);
    } else if (capture) {
      engine_->startInputOnly(capture->id);
      logStatus("Real PCM audio enabled: transmit-only capture " + capture->name + "; no receive playback device");
    } else if (playback) {
      engine_->startOutputOnly(playback->id);
      logStatus("Real PCM audio enabled: receive-only playback " + playback->name + "; no transmit capture device");
    } else {
      engine_->startTransportOnly();
      logStatus(
          "Connected with no audio device — transport only; select Transmit/Receive devices to start audio");
      // No device because there is no server: the line says why, as the
      // audio would have begun here.
      if (!audioServerAvailable_) setStatusText(audioServerUnavailableText());
    }
  } catch (...) {
    const bool held = exclusiveAccessDeviceID_.has_value();
    releaseExclusiveAccess();
    if (held && playback) logStatus("Exclusive access released after audio start failure on " + playback->name);
    throw;
  }

  setLocalDeviceSampleRateConverted((capture && captureHz != rawValue(outgoingSampleRate())) ||
                                    (playback && *playbackHz != rawValue(incomingSampleRate())));
}

}  // namespace ardvex::app
