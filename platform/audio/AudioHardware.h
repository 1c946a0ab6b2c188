#pragma once

#include "platform/audio/AudioDevice.h"

// The calls the engine makes on devices, by device ID: each finds the
// device in AudioDeviceRegistry::shared() and forwards to it. An ID that
// names no registered device gives kAudioBadObjectError (false for
// hasProperty). Same threads and guarantees as AudioDevice; not for
// realtime threads, except stopIOProc from inside a proc.
namespace ardvex::audio {

AudioStatus createIOProcID(AudioDeviceID device, AudioDeviceIOProc proc, void* clientData,
                           AudioDeviceIOProcID* outID);
AudioStatus destroyIOProcID(AudioDeviceID device, AudioDeviceIOProcID id);
AudioStatus startIOProc(AudioDeviceID device, AudioDeviceIOProcID id);
AudioStatus stopIOProc(AudioDeviceID device, AudioDeviceIOProcID id);

bool hasProperty(AudioDeviceID device, const AudioPropertyAddress& address);
AudioStatus getPropertyDataSize(AudioDeviceID device, const AudioPropertyAddress& address, uint32_t* outSize);
AudioStatus getPropertyData(AudioDeviceID device, const AudioPropertyAddress& address, uint32_t* ioSize,
                            void* outData);
AudioStatus setPropertyData(AudioDeviceID device, const AudioPropertyAddress& address, uint32_t size,
                            const void* data);

}  // namespace ardvex::audio
