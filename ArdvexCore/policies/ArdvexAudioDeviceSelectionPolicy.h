#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace ardvex {

// What happens to the running audio runtime when a device is cleared.
enum class ArdvexAudioDeviceClearAction : uint8_t { preserveInputRuntime, preserveAudioRuntime, noOp };

// What happens to the running audio runtime when a device is set.
enum class ArdvexAudioDeviceSetAction : uint8_t { preserveTransportRuntime, noOp };

inline constexpr std::array<ArdvexAudioDeviceClearAction, 3> kAllAudioDeviceClearActions = {
    ArdvexAudioDeviceClearAction::preserveInputRuntime, ArdvexAudioDeviceClearAction::preserveAudioRuntime,
    ArdvexAudioDeviceClearAction::noOp};
inline constexpr std::array<ArdvexAudioDeviceSetAction, 2> kAllAudioDeviceSetActions = {
    ArdvexAudioDeviceSetAction::preserveTransportRuntime, ArdvexAudioDeviceSetAction::noOp};

constexpr std::string_view rawValue(ArdvexAudioDeviceClearAction action) {
  switch (action) {
    case ArdvexAudioDeviceClearAction::preserveInputRuntime: return "preserveInputRuntime";
    case ArdvexAudioDeviceClearAction::preserveAudioRuntime: return "preserveAudioRuntime";
    case ArdvexAudioDeviceClearAction::noOp: return "noOp";
  }
  return "noOp";
}

constexpr std::string_view rawValue(ArdvexAudioDeviceSetAction action) {
  switch (action) {
    case ArdvexAudioDeviceSetAction::preserveTransportRuntime: return "preserveTransportRuntime";
    case ArdvexAudioDeviceSetAction::noOp: return "noOp";
  }
  return "noOp";
}

// Exactly the raw texts above (case-sensitive); nothing for any other text.
constexpr std::optional<ArdvexAudioDeviceClearAction> audioDeviceClearActionFromRawValue(std::string_view text) {
  for (const auto action : kAllAudioDeviceClearActions) {
    if (rawValue(action) == text) return action;
  }
  return std::nullopt;
}

constexpr std::optional<ArdvexAudioDeviceSetAction> audioDeviceSetActionFromRawValue(std::string_view text) {
  for (const auto action : kAllAudioDeviceSetActions) {
    if (rawValue(action) == text) return action;
  }
  return std::nullopt;
}

// Which audio device a saved choice resolves to after the device list
// changes, and what a device change does to the running runtime. Pure;
// called on the application's main thread.
namespace ArdvexAudioDeviceSelectionPolicy {

// One entry of the device list as the caller sees it for one side (capture
// or playback); `usable` is set on the devices the caller accepts there.
struct Device {
  uint32_t id = 0;
  std::string uid;
  bool usable = false;
};

// The id of the first usable device whose uid equals `preferredUID`;
// failing that, `previousDeviceID` while a usable device still has it;
// otherwise nothing.
std::optional<uint32_t> resolveDeviceID(const std::optional<std::string>& preferredUID,
                                        std::optional<uint32_t> previousDeviceID, std::span<const Device> devices);

ArdvexAudioDeviceClearAction clearAction(bool runtimeActive, bool keepsInput);

ArdvexAudioDeviceSetAction setAction(bool runtimeActive);

}  // namespace ArdvexAudioDeviceSelectionPolicy
}  // namespace ardvex
