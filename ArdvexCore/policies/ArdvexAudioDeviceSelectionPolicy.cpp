/*
 * Resolves a saved device choice against the current list, by uid first and by the previous id
 * second, and maps runtime flags to the action for clearing or setting a device.
 */
#include "ArdvexCore/policies/ArdvexAudioDeviceSelectionPolicy.h"

#include <algorithm>

namespace ardvex::ArdvexAudioDeviceSelectionPolicy {

std::optional<uint32_t> resolveDeviceID(const std::optional<std::string>& preferredUID,
                                        std::optional<uint32_t> previousDeviceID, std::span<const Device> devices) {
  // A saved uid found only on an unusable device does not end the search: with device 1 usable and
  // the saved uid on unusable device 2, a previous id of 1 is still returned.
  if (preferredUID) {
    const auto match = std::find_if(devices.begin(), devices.end(),
                                    [&](const Device& device) { return device.usable && device.uid == *preferredUID; });
    if (match != devices.end()) return match->id;
  }
  if (previousDeviceID) {
    // Only the id and usability count here; the device's uid may differ from the saved one.
    const bool stillUsable = std::any_of(devices.begin(), devices.end(), [&](const Device& device) {
      return device.usable && device.id == *previousDeviceID;
    });
    if (stillUsable) return previousDeviceID;
  }
  return std::nullopt;
}

// keepsInput matters only while the runtime is active; an inactive one gives noOp either way.
ArdvexAudioDeviceClearAction clearAction(bool runtimeActive, bool keepsInput) {
  if (!runtimeActive) return ArdvexAudioDeviceClearAction::noOp;
  return keepsInput ? ArdvexAudioDeviceClearAction::preserveInputRuntime
                    : ArdvexAudioDeviceClearAction::preserveAudioRuntime;
}

ArdvexAudioDeviceSetAction setAction(bool runtimeActive) {
  return runtimeActive ? ArdvexAudioDeviceSetAction::preserveTransportRuntime : ArdvexAudioDeviceSetAction::noOp;
}

}  // namespace ardvex::ArdvexAudioDeviceSelectionPolicy
