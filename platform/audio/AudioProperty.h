#pragma once

#include <cstdint>

#include "platform/audio/AudioStatus.h"

namespace ardvex::audio {

// Selectors and scopes are four-character codes (fourCharCode).
enum class AudioPropertyScope : uint32_t {
  global = fourCharCode("glob"),
  input = fourCharCode("inpt"),
  output = fourCharCode("outp"),
};

// The main element: the device as a whole rather than one of its channels.
inline constexpr uint32_t kAudioPropertyElementMain = 0;

// Device properties. New ones (stream configuration, UID, name, latency)
// are added here as further selectors; the device interface and the
// property store need no change for them.
namespace AudioDeviceProperty {
// The nominal sample rate: one double, Hz.
inline constexpr uint32_t kNominalSampleRate = fourCharCode("nsrt");
// The rates the device offers: a list of AudioValueRange, 16 bytes each.
inline constexpr uint32_t kAvailableNominalSampleRates = fourCharCode("nsr#");
// The I/O buffer size: one uint32_t, frames per cycle.
inline constexpr uint32_t kBufferFrameSize = fourCharCode("fsiz");
// The buffer sizes the device allows: one AudioValueRange, frames.
inline constexpr uint32_t kBufferFrameSizeRange = fourCharCode("fsz#");
// Exclusive access: one int32_t process ID, -1 when nobody holds it.
inline constexpr uint32_t kHogMode = fourCharCode("oink");
}  // namespace AudioDeviceProperty

struct AudioPropertyAddress {
  uint32_t selector = 0;
  AudioPropertyScope scope = AudioPropertyScope::global;
  uint32_t element = kAudioPropertyElementMain;

  friend bool operator==(const AudioPropertyAddress&, const AudioPropertyAddress&) = default;
};

// A global, main-element address, how every device-wide property is read.
constexpr AudioPropertyAddress globalProperty(uint32_t selector) {
  return {selector, AudioPropertyScope::global, kAudioPropertyElementMain};
}

// A closed range of doubles (sample rates in Hz, buffer sizes in frames).
// Two doubles, 16 bytes, exactly as the list properties carry it.
struct AudioValueRange {
  double minimum = 0;
  double maximum = 0;
};
static_assert(sizeof(AudioValueRange) == 16);

}  // namespace ardvex::audio
