#pragma once

#include <cstdint>

#include "platform/audio/AudioBufferList.h"
#include "platform/audio/AudioStatus.h"
#include "platform/audio/AudioTimeStamp.h"

namespace ardvex::audio {

// Where a unit property applies. Element 1 of the input scope is the
// capture side, element 0 of the output scope the playback side.
enum class AudioUnitScope : uint32_t { global = 0, input = 1, output = 2 };

// Unit properties, by their numbers (failures are reported with them).
namespace AudioUnitProperty {
// uint32_t 1 or 0: use the capture (input, 1) or playback (output, 0) side.
inline constexpr uint32_t kEnableIO = 2003;
// uint32_t device ID (global, 0).
inline constexpr uint32_t kCurrentDevice = 2000;
// uint32_t: the most frames one callback is ever given (global, 0).
inline constexpr uint32_t kMaximumFramesPerSlice = 14;
// AudioStreamBasicDescription: what the caller exchanges (output, 1 for
// capture; input, 0 for playback).
inline constexpr uint32_t kStreamFormat = 8;
// AURenderCallbackStruct: told that captured frames are ready (global, 0).
inline constexpr uint32_t kSetInputCallback = 2005;
// AURenderCallbackStruct: asked for playback frames (input, 0).
inline constexpr uint32_t kSetRenderCallback = 23;
}  // namespace AudioUnitProperty

// Unit failures.
inline constexpr AudioStatus kAudioUnitErr_InvalidProperty = -10879;
inline constexpr AudioStatus kAudioUnitErr_InvalidParameter = -10878;
inline constexpr AudioStatus kAudioUnitErr_InvalidElement = -10877;
inline constexpr AudioStatus kAudioUnitErr_TooManyFramesToProcess = -10874;
inline constexpr AudioStatus kAudioUnitErr_FormatNotSupported = -10868;
inline constexpr AudioStatus kAudioUnitErr_Uninitialized = -10867;
inline constexpr AudioStatus kAudioUnitErr_InvalidScope = -10866;
inline constexpr AudioStatus kAudioUnitErr_PropertyNotWritable = -10865;
// The device has no channels on the side the unit uses.
inline constexpr AudioStatus kAudioUnitErr_CannotDoInCurrentContext = -10863;
// The device refused to connect, or went away.
inline constexpr AudioStatus kAudioUnitErr_InvalidPropertyValue = -10851;
inline constexpr AudioStatus kAudioUnitErr_Initialized = -10849;

inline constexpr uint32_t kAudioFormatLinearPCM = 0x6C70636D;  // 'lpcm'
inline constexpr uint32_t kAudioFormatFlagIsFloat = 0x1;
inline constexpr uint32_t kAudioFormatFlagIsPacked = 0x8;

// A stream format, 40 bytes as the property carries it. Units here exchange
// interleaved 32-bit float only.
struct AudioStreamBasicDescription {
  double sampleRate = 0;
  uint32_t formatID = 0;
  uint32_t formatFlags = 0;
  uint32_t bytesPerPacket = 0;
  uint32_t framesPerPacket = 0;
  uint32_t bytesPerFrame = 0;
  uint32_t channelsPerFrame = 0;
  uint32_t bitsPerChannel = 0;
  uint32_t reserved = 0;
};
static_assert(sizeof(AudioStreamBasicDescription) == 40);

using AudioUnitRenderActionFlags = uint32_t;

// A unit's callback, on the device's realtime I/O thread. Input callback:
// `ioData` is null and the callee pulls the frames with AudioUnit::render.
// Render callback: fill `ioData` (interleaved, `frames` frames).
using AURenderCallback = AudioStatus (*)(void* refCon, AudioUnitRenderActionFlags* flags,
                                         const AudioTimeStamp* timeStamp, uint32_t bus, uint32_t frames,
                                         AudioBufferList* ioData);

struct AURenderCallbackStruct {
  AURenderCallback inputProc = nullptr;
  void* inputProcRefCon = nullptr;
};
static_assert(sizeof(AURenderCallbackStruct) == 16);

// A capture or playback unit on one device. Configure with setProperty,
// then initialize (which checks the device and makes what the unit needs),
// start, and later stop, uninitialize and destroy.
//
// Guarantees: a callback is never given more frames than
// kMaximumFramesPerSlice (a larger device cycle is served in slices); when
// stop returns, no callback runs and none will start. Control calls from one
// thread at a time, never from a callback; render only from inside the
// input callback.
class AudioUnit {
 public:
  virtual ~AudioUnit() = default;
  AudioUnit(const AudioUnit&) = delete;
  AudioUnit& operator=(const AudioUnit&) = delete;

  virtual AudioStatus setProperty(uint32_t property, AudioUnitScope scope, uint32_t element, const void* data,
                                  uint32_t size) = 0;
  virtual AudioStatus initialize() = 0;
  virtual AudioStatus uninitialize() = 0;
  virtual AudioStatus start() = 0;
  virtual AudioStatus stop() = 0;
  // Copies this slice's captured frames, interleaved in the unit's format,
  // into `ioData`. Realtime: no lock, no allocation.
  virtual AudioStatus render(AudioUnitRenderActionFlags* flags, const AudioTimeStamp* timeStamp, uint32_t bus,
                             uint32_t frames, AudioBufferList* ioData) = 0;

 protected:
  AudioUnit() = default;
};

}  // namespace ardvex::audio
