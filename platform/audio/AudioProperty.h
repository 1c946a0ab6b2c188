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
// The device's persistent identity: UTF-8 text (no terminator), stable
// across restarts of the process and of the audio server.
inline constexpr uint32_t kDeviceUID = fourCharCode("uid ");
// The name shown to users: UTF-8 text.
inline constexpr uint32_t kObjectName = fourCharCode("lnam");
// The channels of one direction (input or output scope): a list of uint32_t,
// the channel count of each buffer in the order the device delivers them.
// A direction the device lacks has an empty list.
inline constexpr uint32_t kStreamConfiguration = fourCharCode("slay");
// The device's own delay in one direction (input or output scope): one
// uint32_t, frames.
inline constexpr uint32_t kLatency = fourCharCode("ltnc");
// Extra frames kept clear of the converter (input or output scope): one
// uint32_t. Devices without such a figure lack the property.
inline constexpr uint32_t kSafetyOffset = fourCharCode("saft");
// The name of the current source or destination of one direction (input or
// output scope), "Headphones", "Line In": UTF-8 text. Devices without such a
// choice lack the property.
inline constexpr uint32_t kDataSourceName = fourCharCode("lsnm");
// The current source or destination of one direction (output scope:
// speakers, headphones, line out): one uint32_t the device gives that
// choice. Its listeners fire when the choice changes; devices without such
// a choice (a null sink, a filter) lack the property.
inline constexpr uint32_t kDataSource = fourCharCode("ssrc");
// One uint32_t, 1 while the device exists. When the device goes away its
// listeners of this selector fire once, and afterwards the device has no
// properties at all.
inline constexpr uint32_t kDeviceIsAlive = fourCharCode("livn");
// One uint32_t: how many times a running capture unit of this device was
// found starved (its proc called without input from every channel, or not
// called at all, for about 300 ms on end). Its listeners fire each time; a
// unit left starving is said again about once a second. A silent source
// still delivers silence and is never starved. Devices that cannot tell
// lack the property.
inline constexpr uint32_t kInputStarved = fourCharCode("istv");
}  // namespace AudioDeviceProperty

// The object that stands for the audio system as a whole: the device list
// and the defaults. Never a device ID (the registry does not hand it out).
inline constexpr uint32_t kAudioObjectSystemObject = 0xFFFFFFFE;

// Properties of kAudioObjectSystemObject (global scope, main element).
namespace AudioHardwareProperty {
// Every device, in the system's order: a list of uint32_t device IDs.
inline constexpr uint32_t kDevices = fourCharCode("dev#");
// The device the system plays through by default: one uint32_t device ID,
// 0 when there is none.
inline constexpr uint32_t kDefaultOutputDevice = fourCharCode("dOut");
// The device the system records from by default: one uint32_t, 0 for none.
inline constexpr uint32_t kDefaultInputDevice = fourCharCode("dIn ");
}  // namespace AudioHardwareProperty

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
