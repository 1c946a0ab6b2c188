// The current capture and playback devices, resolved from the selection and
// the device list the same way for every caller.

#include "ArdvexApp/state/BridgeAppState.h"

namespace ardvex::app {
namespace {

std::optional<devices::CoreAudioDeviceInfo> resolve(const AudioDeviceList& devices, const OptionalDeviceID& selectedID,
                                                    const std::optional<std::string>& preferredUID, bool input) {
  auto usable = [input](const devices::CoreAudioDeviceInfo& device) {
    return (input ? device.inputChannels : device.outputChannels) >= 1;
  };
  if (selectedID) {
    for (const auto& device : devices) {
      if (device.id == *selectedID && usable(device)) return device;
    }
  }
  // A device that left and came back under a new ID is still the choice.
  if (preferredUID) {
    for (const auto& device : devices) {
      if (device.uid == *preferredUID && usable(device)) return device;
    }
  }
  return std::nullopt;
}

}  // namespace

std::optional<devices::CoreAudioDeviceInfo> BridgeAppState::selectedInputDevice() const {
  return resolve(audioDevices(), selectedInputDeviceID(), preferredInputDeviceUID_, true);
}

std::optional<devices::CoreAudioDeviceInfo> BridgeAppState::selectedOutputDevice() const {
  return resolve(audioDevices(), selectedOutputDeviceID(), preferredOutputDeviceUID_, false);
}

}  // namespace ardvex::app
