#pragma once

#include <cstdint>

namespace ardvex::audio {

// The result of every device call: 0 for success, anything else a failure.
// Signed 32-bit, because the engine's texts print statuses as signed decimal
// numbers ("AudioDeviceStart failed: -50").
using AudioStatus = int32_t;

// Four ASCII characters packed big-endian into 32 bits: how device layers
// name their statuses and property selectors, so that a number in a log
// still reads as a word.
constexpr uint32_t fourCharCode(const char (&code)[5]) {
  return (static_cast<uint32_t>(static_cast<unsigned char>(code[0])) << 24) |
         (static_cast<uint32_t>(static_cast<unsigned char>(code[1])) << 16) |
         (static_cast<uint32_t>(static_cast<unsigned char>(code[2])) << 8) |
         static_cast<uint32_t>(static_cast<unsigned char>(code[3]));
}

constexpr AudioStatus fourCharStatus(const char (&code)[5]) { return static_cast<AudioStatus>(fourCharCode(code)); }

inline constexpr AudioStatus kAudioOK = 0;
// A parameter the call cannot use (null output pointer, zero-size write).
inline constexpr AudioStatus kAudioBadParameterError = -50;
// Something went wrong that no other status describes.
inline constexpr AudioStatus kAudioUnspecifiedError = fourCharStatus("what");
// No device (or other object) with that ID is registered.
inline constexpr AudioStatus kAudioBadObjectError = fourCharStatus("!obj");
// The device exists but cannot do what was asked right now (gone, busy).
inline constexpr AudioStatus kAudioBadDeviceError = fourCharStatus("!dev");
// The object does not have the property.
inline constexpr AudioStatus kAudioUnknownPropertyError = fourCharStatus("who?");
// The data size does not fit the property.
inline constexpr AudioStatus kAudioBadPropertySizeError = fourCharStatus("!siz");
// The call is not allowed in this state or on this object (an unknown I/O
// proc, a read-only property, a value outside what the device accepts).
inline constexpr AudioStatus kAudioIllegalOperationError = fourCharStatus("nope");
// The device cannot run (its server or hardware went away).
inline constexpr AudioStatus kAudioNotRunningError = fourCharStatus("stop");

}  // namespace ardvex::audio
