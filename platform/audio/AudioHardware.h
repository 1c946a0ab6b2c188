#pragma once

#include <optional>
#include <string>

#include "platform/audio/AudioDevice.h"
#include "platform/audio/AudioPropertyListeners.h"

// The calls the engine makes on devices, by device ID: each finds the
// device in AudioDeviceRegistry::shared() and forwards to it. An ID that
// names no registered device gives kAudioBadObjectError (false for
// hasProperty). The object may also be kAudioObjectSystemObject, whose
// properties (AudioHardwareProperty) the registry answers. Same threads and guarantees as AudioDevice; not for
// realtime threads, except stopIOProc from inside a proc.
namespace ardvex::audio {

AudioStatus createIOProcID(AudioDeviceID device, AudioDeviceIOProc proc, void* clientData,
                           AudioDeviceIOProcID* outID);
AudioStatus createIOProcIDForDirections(AudioDeviceID device, AudioDeviceIOProc proc, void* clientData,
                                        uint32_t directions, AudioDeviceIOProcID* outID);
AudioStatus destroyIOProcID(AudioDeviceID device, AudioDeviceIOProcID id);
AudioStatus startIOProc(AudioDeviceID device, AudioDeviceIOProcID id);
AudioStatus stopIOProc(AudioDeviceID device, AudioDeviceIOProcID id);

bool hasProperty(uint32_t object, const AudioPropertyAddress& address);
AudioStatus getPropertyDataSize(uint32_t object, const AudioPropertyAddress& address, uint32_t* outSize);
AudioStatus getPropertyData(uint32_t object, const AudioPropertyAddress& address, uint32_t* ioSize,
                            void* outData);
AudioStatus setPropertyData(AudioDeviceID device, const AudioPropertyAddress& address, uint32_t size,
                            const void* data);

// A text property (UTF-8 bytes) read whole; nothing on any failure.
std::optional<std::string> getStringProperty(uint32_t object, const AudioPropertyAddress& address);

// Listeners: AudioDeviceRegistry::addPropertyListener and its removal.
AudioStatus addPropertyListener(uint32_t object, const AudioPropertyAddress& address,
                                platform::DispatchQueue& queue, AudioPropertyListenerBlock block,
                                AudioPropertyListenerID* outID);
AudioStatus removePropertyListener(uint32_t object, const AudioPropertyAddress& address,
                                   AudioPropertyListenerID id);

}  // namespace ardvex::audio
