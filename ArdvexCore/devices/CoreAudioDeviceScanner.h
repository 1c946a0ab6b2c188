#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "ArdvexCore/devices/CoreAudioDeviceInfo.h"
#include "platform/audio/AudioProperty.h"

namespace ardvex::devices {

// Queries of the machine's audio devices through the device layer
// (platform/audio/AudioHardware.h). Nothing is kept between calls; no query
// fails: a failed read is an absent value, 0 channels, an empty list or a
// fallback text. Any thread but a realtime one.
class CoreAudioDeviceScanner {
 public:
  CoreAudioDeviceScanner() = delete;

  // The stand-in for "whatever the system plays through".
  static constexpr uint32_t systemDefaultOutputDeviceID = 0xFFFFFFFF;
  static constexpr const char* systemDefaultOutputUID = "__ardvex_system_default_output__";

  // The stand-in, then every real device, sorted.
  static std::vector<CoreAudioDeviceInfo> listDevices();
  static std::optional<uint32_t> defaultOutputDeviceID();
  static std::optional<double> nominalSampleRate(uint32_t device);
  // The output side of a device, or nothing when it has no output channels.
  static std::optional<CoreAudioDeviceInfo> outputDeviceInfo(uint32_t device);
  // The first entry naming the virtual network sound card with at least
  // 64 channels each way, else the first naming it at all.
  static std::optional<CoreAudioDeviceInfo> preferredDanteVirtualDevice(const std::vector<CoreAudioDeviceInfo>& devices);

  static CoreAudioDeviceInfo systemDefaultOutputDevice();
  // Devices whose name can be read, network virtual card first, then by
  // name; stable.
  static std::vector<CoreAudioDeviceInfo> scanDevices();
  static std::vector<uint32_t> allDeviceIDs();
  static std::optional<std::string> stringProperty(uint32_t object, uint32_t selector, audio::AudioPropertyScope scope);
  static int64_t channelCount(uint32_t device, audio::AudioPropertyScope scope);
  static std::optional<std::string> dataSourceName(uint32_t device, audio::AudioPropertyScope scope);
};

}  // namespace ardvex::devices
