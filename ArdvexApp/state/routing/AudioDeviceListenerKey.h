#pragma once

#include <compare>
#include <cstdint>

#include "platform/audio/AudioProperty.h"

namespace ardvex::app {

// One device's listener of one kind: the device, and the scope it listens
// in (output for its data source, global for its nominal rate).
struct AudioDeviceListenerKey {
  uint32_t deviceID = 0;
  audio::AudioPropertyScope scope = audio::AudioPropertyScope::global;

  friend auto operator<=>(const AudioDeviceListenerKey&, const AudioDeviceListenerKey&) = default;
};

}  // namespace ardvex::app
