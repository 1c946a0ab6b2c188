/*
 * Routes calls made by numeric object ID to whatever stands behind that ID. Device IDs are looked
 * up in the shared registry on each call and the call is forwarded to the device found, while the
 * system object's three properties are answered here from the registry's device list and defaults.
 * Nothing is cached between calls, so two calls in a row may see different devices or sizes.
 * Listener calls skip the lookup and go to the registry whatever the object is.
 */
#include "platform/audio/AudioHardware.h"

#include <algorithm>
#include <cstring>
#include <vector>

#include "platform/audio/AudioDeviceRegistry.h"

namespace ardvex::audio {
namespace {

// The shared_ptr held here keeps the device alive until the call returns, even if the registry
// drops it meanwhile on another thread.
template <class Call>
AudioStatus withDevice(AudioDeviceID id, Call&& call) {
  const std::shared_ptr<AudioDevice> device = AudioDeviceRegistry::shared().find(id);
  if (!device) return kAudioBadObjectError;
  return call(*device);
}

// Scope and element must match too: kDevices asked for in the input scope is an unknown property.
bool isSystemProperty(const AudioPropertyAddress& address) {
  return address.scope == AudioPropertyScope::global && address.element == kAudioPropertyElementMain &&
         (address.selector == AudioHardwareProperty::kDevices ||
          address.selector == AudioHardwareProperty::kDefaultOutputDevice ||
          address.selector == AudioHardwareProperty::kDefaultInputDevice);
}

// Call only after isSystemProperty has accepted the address, because every selector except
// kDevices goes to defaultDevice. A default comes back as a list of one, so callers size and copy
// both kinds the same way.
std::vector<AudioDeviceID> systemValue(const AudioPropertyAddress& address) {
  AudioDeviceRegistry& registry = AudioDeviceRegistry::shared();
  if (address.selector == AudioHardwareProperty::kDevices) return registry.deviceIDs();
  return {registry.defaultDevice(address.selector)};
}

}  // namespace

AudioStatus createIOProcIDForDirections(AudioDeviceID device, AudioDeviceIOProc proc, void* clientData,
                                        uint32_t directions, AudioDeviceIOProcID* outID) {
  return withDevice(device, [&](AudioDevice& d) { return d.createIOProcIDForDirections(proc, clientData, directions, outID); });
}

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

bool hasProperty(uint32_t device, const AudioPropertyAddress& address) {
  // Tested before the lookup, since the registry never hands out this ID for a device.
  if (device == kAudioObjectSystemObject) return isSystemProperty(address);
  const std::shared_ptr<AudioDevice> found = AudioDeviceRegistry::shared().find(device);
  return found && found->hasProperty(address);
}

AudioStatus getPropertyDataSize(uint32_t device, const AudioPropertyAddress& address, uint32_t* outSize) {
  if (device == kAudioObjectSystemObject) {
    if (!isSystemProperty(address)) return kAudioUnknownPropertyError;
    if (outSize == nullptr) return kAudioBadParameterError;
    *outSize = static_cast<uint32_t>(systemValue(address).size() * sizeof(AudioDeviceID));
    return kAudioOK;
  }
  return withDevice(device, [&](AudioDevice& d) { return d.getPropertyDataSize(address, outSize); });
}

AudioStatus getPropertyData(uint32_t device, const AudioPropertyAddress& address, uint32_t* ioSize,
                            void* outData) {
  if (device == kAudioObjectSystemObject) {
    if (!isSystemProperty(address)) return kAudioUnknownPropertyError;
    if (ioSize == nullptr || outData == nullptr) return kAudioBadParameterError;
    // One snapshot serves both the count and the copy, so they agree even if devices come or go
    // during the call.
    const std::vector<AudioDeviceID> ids = systemValue(address);
    // Room for less than one ID is an error even when the list is empty.
    if (*ioSize < sizeof(AudioDeviceID)) return kAudioBadPropertySizeError;
    // A short buffer gets the leading IDs rather than an error: with 5 devices, 4-byte IDs and 10
    // bytes of room, 10 / 4 gives 2 IDs and *ioSize becomes 8.
    const size_t count = std::min<size_t>(ids.size(), *ioSize / sizeof(AudioDeviceID));
    // An empty vector's data() may be null, which memcpy must not be given.
    if (count > 0) std::memcpy(outData, ids.data(), count * sizeof(AudioDeviceID));
    *ioSize = static_cast<uint32_t>(count * sizeof(AudioDeviceID));
    return kAudioOK;
  }
  return withDevice(device, [&](AudioDevice& d) { return d.getPropertyData(address, ioSize, outData); });
}

AudioStatus setPropertyData(AudioDeviceID device, const AudioPropertyAddress& address, uint32_t size,
                            const void* data) {
  if (device == kAudioObjectSystemObject) {
    // System properties are read-only here, so a known one is refused as illegal and any other is
    // reported as unknown.
    return isSystemProperty(address) ? kAudioIllegalOperationError : kAudioUnknownPropertyError;
  }
  return withDevice(device, [&](AudioDevice& d) { return d.setPropertyData(address, size, data); });
}

std::optional<std::string> getStringProperty(uint32_t object, const AudioPropertyAddress& address) {
  uint32_t size = 0;
  if (getPropertyDataSize(object, address, &size) != kAudioOK) return std::nullopt;
  std::string text(size, '\0');
  // An empty value is a success and gives an empty string, unlike the nullopt of a failure.
  if (size == 0) return text;
  if (getPropertyData(object, address, &size, text.data()) != kAudioOK) return std::nullopt;
  // The value can shrink between the two calls, so the text is cut to the size the read reported;
  // the min keeps resize from ever padding it.
  text.resize(std::min<size_t>(size, text.size()));
  return text;
}

AudioStatus addPropertyListener(uint32_t object, const AudioPropertyAddress& address,
                                platform::DispatchQueue& queue, AudioPropertyListenerBlock block,
                                AudioPropertyListenerID* outID) {
  return AudioDeviceRegistry::shared().addPropertyListener(object, address, queue, std::move(block), outID);
}

AudioStatus removePropertyListener(uint32_t object, const AudioPropertyAddress& address,
                                   AudioPropertyListenerID id) {
  return AudioDeviceRegistry::shared().removePropertyListener(object, address, id);
}

}  // namespace ardvex::audio
