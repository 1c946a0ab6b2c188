#include "platform/audio/AudioHardware.h"

#include "platform/audio/AudioDeviceRegistry.h"

namespace ardvex::audio {
namespace {

template <class Call>
AudioStatus withDevice(AudioDeviceID id, Call&& call) {
  const std::shared_ptr<AudioDevice> device = AudioDeviceRegistry::shared().find(id);
  if (!device) return kAudioBadObjectError;
  return call(*device);
}

}  // namespace

AudioStatus createIOProcID(AudioDeviceID device, AudioDeviceIOProc proc, void* clientData,
                           AudioDeviceIOProcID* outID) {
  return withDevice(device, [&](AudioDevice& d) { return d.createIOProcID(proc, clientData, outID); });
}

AudioStatus destroyIOProcID(AudioDeviceID device, AudioDeviceIOProcID id) {
  return withDevice(device, [&](AudioDevice& d) { return d.destroyIOProcID(id); });
}

AudioStatus startIOProc(AudioDeviceID device, AudioDeviceIOProcID id) {
  return withDevice(device, [&](AudioDevice& d) { return d.startIOProc(id); });
}

AudioStatus stopIOProc(AudioDeviceID device, AudioDeviceIOProcID id) {
  return withDevice(device, [&](AudioDevice& d) { return d.stopIOProc(id); });
}

bool hasProperty(AudioDeviceID device, const AudioPropertyAddress& address) {
  const std::shared_ptr<AudioDevice> found = AudioDeviceRegistry::shared().find(device);
  return found && found->hasProperty(address);
}

AudioStatus getPropertyDataSize(AudioDeviceID device, const AudioPropertyAddress& address, uint32_t* outSize) {
  return withDevice(device, [&](AudioDevice& d) { return d.getPropertyDataSize(address, outSize); });
}

AudioStatus getPropertyData(AudioDeviceID device, const AudioPropertyAddress& address, uint32_t* ioSize,
                            void* outData) {
  return withDevice(device, [&](AudioDevice& d) { return d.getPropertyData(address, ioSize, outData); });
}

AudioStatus setPropertyData(AudioDeviceID device, const AudioPropertyAddress& address, uint32_t size,
                            const void* data) {
  return withDevice(device, [&](AudioDevice& d) { return d.setPropertyData(address, size, data); });
}

}  // namespace ardvex::audio

