// The audio half of the system-resource refresh: the device list read
// again, the per-device listeners kept in line, both selections resolved by
// their remembered UIDs, and a selected device that vanished while live
// handed to the unplug handling.

#include <algorithm>

#include "ArdvexApp/state/BridgeAppState.h"
#include "ArdvexCore/devices/CoreAudioDeviceScanner.h"
#include "ArdvexCore/policies/ArdvexAudioDeviceSelectionPolicy.h"

namespace ardvex::app {
namespace {

using devices::CoreAudioDeviceInfo;
using devices::CoreAudioDeviceScanner;
namespace SelectionPolicy = ArdvexAudioDeviceSelectionPolicy;

std::vector<SelectionPolicy::Device> candidates(const AudioDeviceList& devices, int64_t CoreAudioDeviceInfo::*channels) {
  std::vector<SelectionPolicy::Device> list;
  list.reserve(devices.size());
  for (const auto& device : devices) list.push_back({device.id, device.uid, device.*channels > 0});
  return list;
}

}  // namespace

void BridgeAppState::refreshAudioDevices() {
  assertGuiThread();
  setAudioDevices(CoreAudioDeviceScanner::listDevices());
  refreshDeviceListeners();
  const auto preferred = CoreAudioDeviceScanner::preferredDanteVirtualDevice(audioDevices());
  const bool live = isRunning();
  const bool hadInput = selectedInputDeviceID().has_value();
  const bool hadOutput = selectedOutputDeviceID().has_value();

  setSelectedInputDeviceID(SelectionPolicy::resolveDeviceID(preferredInputDeviceUID_, selectedInputDeviceID(),
                                                            candidates(audioDevices(), &CoreAudioDeviceInfo::inputChannels)));
  setSelectedOutputDeviceID(SelectionPolicy::resolveDeviceID(
      preferredOutputDeviceUID_, selectedOutputDeviceID(), candidates(audioDevices(), &CoreAudioDeviceInfo::outputChannels)));

  // The System Default Output entry is always listed: a list of it alone
  // holds no device.
  const bool noDevices = std::all_of(audioDevices().begin(), audioDevices().end(), [](const CoreAudioDeviceInfo& d) {
    return d.id == CoreAudioDeviceScanner::systemDefaultOutputDeviceID;
  });
  if (preferred) {
    setStatusText("Found " + preferred->channelSummary());
  } else if (noDevices) {
    // Without its server there are no devices, and the line says why.
    setStatusText(audioServerAvailable() ? "No audio devices found" : audioServerUnavailableText());
  }

  if (live && hadInput && !selectedInputDeviceID()) captureDeviceUnplugged();
  if (live && hadOutput && !selectedOutputDeviceID()) playbackDeviceUnplugged();
  rebindReturnedDevices();
  resumeAudioAfterServerReturn();
}

void BridgeAppState::handleAudioDeviceListChange() {
  assertGuiThread();
  refreshAudioDevices();
  std::string line = "Audio devices refreshed: ";
  for (size_t i = 0; i < audioDevices().size(); ++i) {
    if (i > 0) line += ", ";
    line += audioDevices()[i].channelSummary();
  }
  logStatus(line);
}

}  // namespace ardvex::app
