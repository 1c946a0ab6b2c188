#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <vector>

#include "platform/audio/AudioDevice.h"
#include "platform/audio/AudioPropertyListeners.h"

namespace ardvex::audio {

// The process-wide map from device IDs to devices. IDs are handed out in
// increasing order from 1, never reused within the process (a stale ID
// finds nothing instead of another device), never 0 and never 0xFFFFFFFF,
// which callers may keep for entries of their own (a "system default"
// stand-in).
//
// All methods take one short lock and may be called from any thread except
// realtime ones. Lookups return shared ownership, so a device removed while
// a call on it is under way stays alive until that call returns.
class AudioDeviceRegistry {
 public:
  static AudioDeviceRegistry& shared();

  // Registers `device` and returns its new ID, or kAudioDeviceUnknown when
  // the device is null or already registered.
  AudioDeviceID add(std::shared_ptr<AudioDevice> device);
  // Forgets the device; returns whether it was registered. The device keeps
  // its ID (deviceID()) for calls still in flight; it is not re-registered.
  bool remove(AudioDeviceID id);
  std::shared_ptr<AudioDevice> find(AudioDeviceID id) const;
  // Every registered ID, in increasing order.
  std::vector<AudioDeviceID> deviceIDs() const;

  // The system's default devices (AudioHardwareProperty::kDefaultOutputDevice
  // or kDefaultInputDevice), set by the device layer; 0 when there is none.
  // A change notifies that selector's listeners; removing the default device
  // makes it 0 (and notifies) until the layer names another.
  void setDefaultDevice(uint32_t selector, AudioDeviceID id);
  AudioDeviceID defaultDevice(uint32_t selector) const;

  // Listeners on devices and on kAudioObjectSystemObject (see
  // AudioPropertyListeners). add on a device that is not registered is
  // kAudioBadObjectError. The registry itself notifies kDevices on every add
  // and remove, and kDeviceIsAlive of a device when it is removed, after
  // which that device's listeners are gone. Device layers notify the
  // properties they change through notifyPropertyChanged.
  AudioStatus addPropertyListener(uint32_t object, const AudioPropertyAddress& address,
                                  platform::DispatchQueue& queue, AudioPropertyListenerBlock block,
                                  AudioPropertyListenerID* outID);
  AudioStatus removePropertyListener(uint32_t object, const AudioPropertyAddress& address,
                                     AudioPropertyListenerID id);
  void notifyPropertyChanged(uint32_t object, const AudioPropertyAddress& address);

  AudioDeviceRegistry() = default;
  AudioDeviceRegistry(const AudioDeviceRegistry&) = delete;
  AudioDeviceRegistry& operator=(const AudioDeviceRegistry&) = delete;

 private:
  mutable std::mutex mutex_;
  std::map<AudioDeviceID, std::shared_ptr<AudioDevice>> devices_;
  AudioDeviceID nextID_ = 1;
  AudioDeviceID defaultOutput_ = kAudioDeviceUnknown;
  AudioDeviceID defaultInput_ = kAudioDeviceUnknown;
  AudioPropertyListeners listeners_;
};

// Keeps a device registered in the shared registry for its own lifetime.
// Tests and device layers hold one per device they publish.
class AudioDeviceRegistration {
 public:
  AudioDeviceRegistration() = default;
  explicit AudioDeviceRegistration(std::shared_ptr<AudioDevice> device);
  ~AudioDeviceRegistration();
  AudioDeviceRegistration(AudioDeviceRegistration&& other) noexcept;
  AudioDeviceRegistration& operator=(AudioDeviceRegistration&& other) noexcept;

  AudioDeviceID id() const { return id_; }
  const std::shared_ptr<AudioDevice>& device() const { return device_; }

 private:
  void reset();

  std::shared_ptr<AudioDevice> device_;
  AudioDeviceID id_ = kAudioDeviceUnknown;
};

}  // namespace ardvex::audio
