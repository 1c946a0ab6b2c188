// The capture and playback sample-rate settings against the devices: the
// user's choice, asking a device for a rate, refusing a device that reports
// none, and adopting the rate a device runs at.

#include <cmath>
#include <cstdlib>

#include "ArdvexApp/state/BridgeAppState.h"
#include "ArdvexCore/devices/CoreAudioDeviceScanner.h"
#include "ArdvexCore/engine/CoreAudioPCMBridge.h"
#include "ArdvexCore/engine/PCMBridgeError.h"

namespace ardvex::app {
namespace {

using engine::CoreAudioPCMBridge;

const char* sideName(bool playback) { return playback ? "Playback" : "Capture"; }

std::string unreadableRatesMessage(bool playback) {
  return std::string("Ardvex could not read available sample rates for the selected ") + sideName(playback) +
         " Device.";
}

// A positive, finite rate to the nearest Hz; nothing for a rate no device
// can run at (a property read that returned garbage).
std::optional<int64_t> nearestHz(std::optional<double> rate) {
  if (!rate || !std::isfinite(*rate) || *rate <= 0 || *rate > 1e9) return std::nullopt;
  return std::llround(*rate);
}

}  // namespace

bool BridgeAppState::isSameDeviceForBothSides() const {
  return selectedInputDeviceID() && selectedOutputDeviceID() && *selectedInputDeviceID() == *selectedOutputDeviceID();
}

bool BridgeAppState::adoptDeviceSampleRate(int64_t rateHz, bool playback) {
  assertGuiThread();
  const auto rate = connectSampleRateFromRawValue(rateHz);
  if (!rate) return false;
  const bool shared = isSameDeviceForBothSides();
  bool changed = false;
  if ((!playback || shared) && outgoingSampleRate() != *rate) {
    setOutgoingSampleRate(*rate);
    changed = true;
  }
  if ((playback || shared) && incomingSampleRate() != *rate) {
    setIncomingSampleRate(*rate);
    changed = true;
  }
  if (changed) saveConfiguration();
  return changed;
}

std::optional<std::string> BridgeAppState::sampleRateUnsupportedMessage(bool playback) const {
  const auto device = playback ? selectedOutputDevice() : selectedInputDevice();
  if (!device || device->id == kSystemDefaultOutputDeviceID) return std::nullopt;
  const int64_t requested = rawValue(playback ? incomingSampleRate() : outgoingSampleRate());
  // A device that plainly lacks the rate is accepted: the engine converts.
  if (CoreAudioPCMBridge::deviceSupportsSampleRate(device->id, double(requested))) return std::nullopt;
  if (nearestHz(devices::CoreAudioDeviceScanner::nominalSampleRate(device->id))) return std::nullopt;
  return unreadableRatesMessage(playback);
}

int64_t BridgeAppState::applyDeviceSampleRate(const devices::CoreAudioDeviceInfo& device, int64_t requestedHz,
                                              bool playback) {
  assertGuiThread();
  if (CoreAudioPCMBridge::deviceSupportsSampleRate(device.id, double(requestedHz)) == true) {
    bool written = true;
    try {
      CoreAudioPCMBridge::setDeviceSampleRate(device.id, double(requestedHz));
    } catch (const engine::PCMBridgeError&) {
      // A device that would not switch is judged by the rate it reports.
      written = false;
    }
    const auto nominal = devices::CoreAudioDeviceScanner::nominalSampleRate(device.id);
    const int64_t reached = nominal ? nearestHz(nominal).value_or(0) : (written ? requestedHz : 0);
    if (std::llabs(reached - requestedHz) < 2) return reached;
  }
  const auto native = nearestHz(devices::CoreAudioDeviceScanner::nominalSampleRate(device.id));
  if (!native) throw engine::PCMBridgeError::coreAudio(unreadableRatesMessage(playback));
  // A device that names no rates it offers but runs at the one asked for
  // needs no conversion, and the log must not say it lacks that rate.
  if (std::llabs(*native - requestedHz) < 2) return *native;
  logStatus(std::string(sideName(playback)) + " device '" + device.name + "' lacks " + std::to_string(requestedHz) +
            " Hz — using native " + std::to_string(*native) + " Hz with sample-rate conversion");
  return *native;
}

void BridgeAppState::selectDeviceSampleRate(ConnectSampleRate rate, bool playback) {
  assertGuiThread();
  const ConnectSampleRate previousOutgoing = outgoingSampleRate();
  const ConnectSampleRate previousIncoming = incomingSampleRate();
  if ((playback ? previousIncoming : previousOutgoing) == rate) return;
  const bool shared = isSameDeviceForBothSides();
  if (playback || shared) setIncomingSampleRate(rate);
  if (!playback || shared) setOutgoingSampleRate(rate);
  if (const auto message = sampleRateUnsupportedMessage(playback)) {
    setOutgoingSampleRate(previousOutgoing);
    setIncomingSampleRate(previousIncoming);
    saveConfiguration();
    return reportWithAlert("Sample Rate Not Supported", *message);
  }
  saveConfiguration();
  applySampleRateChange(std::string(sideName(playback)) + " device sample rate set to " + std::string(label(rate)),
                        playback);
}

void BridgeAppState::applySampleRateChange(const std::string& text, bool playback) {
  assertGuiThread();
  if (!isRunning()) {
    // The next audio runtime start applies the rate.
    setStatusText(text);
    logStatus(text);
    return;
  }
  const bool shared = isSameDeviceForBothSides();
  logRuntimeAudit("sample-rate-change", {"message=" + text, std::string("role=") + sideName(playback),
                                         std::string("shared=") + (shared ? "true" : "false"), "transport=preserved"});
  if (const auto device = playback ? selectedOutputDevice() : selectedInputDevice()) {
    try {
      applyDeviceSampleRate(*device, rawValue(playback ? incomingSampleRate() : outgoingSampleRate()), playback);
    } catch (const engine::PCMBridgeError&) {
      // The reconcile below adopts whatever rate the device kept.
    }
  }
  if (!playback || shared) updateAudioRoutes();
  if (playback || shared) updateReceiveRoutes();
  setStatusText(text + "; connections preserved");
  logStatus(statusText());
  scheduleDeviceRateReconcile();
}

}  // namespace ardvex::app
