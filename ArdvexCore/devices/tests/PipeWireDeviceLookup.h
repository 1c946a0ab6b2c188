#pragma once

// A device of the private PipeWire found by its UID and channel count, as the
// engine tests that run on the server wait for one.
#include <chrono>
#include <string>

#include "platform/audio/AudioDeviceRegistry.h"
#include "platform/audio/AudioHardware.h"
#include "testsupport/PrivatePipeWire.h"

namespace ardvex::devices::test {

// Round trips until the device shows with `channels` on the side asked, within
// a time bound: a count of round trips is over in a few tens of milliseconds,
// before a loaded server has announced a node just made (or a device program
// just started). kAudioDeviceUnknown when it does not show in time.
inline audio::AudioDeviceID awaitDevice(ardvex::test::PrivatePipeWire& server, const std::string& uid, bool input,
                                        uint32_t channels, std::chrono::seconds bound) {
  const auto deadline = std::chrono::steady_clock::now() + bound;
  while (std::chrono::steady_clock::now() < deadline) {
    server.hardware().sync();
    for (const audio::AudioDeviceID id : audio::AudioDeviceRegistry::shared().deviceIDs()) {
      if (audio::getStringProperty(id, audio::globalProperty(audio::AudioDeviceProperty::kDeviceUID)) != uid) continue;
      uint32_t size = 0;
      audio::getPropertyDataSize(id,
                                 {audio::AudioDeviceProperty::kStreamConfiguration,
                                  input ? audio::AudioPropertyScope::input : audio::AudioPropertyScope::output, 0},
                                 &size);
      if (size / 4 == channels) return id;
    }
  }
  return audio::kAudioDeviceUnknown;
}

}  // namespace ardvex::devices::test
