/*
 * Maps process-wide IDs to audio devices, tracks the default input and output, and reports changes
 * to property listeners. The registry's own changes are made under its mutex and announced after
 * it is released, so notification never runs with that lock held and a listener that reads back
 * finds the change already made. A registration object ties one device's entry to its own lifetime
 * by calling add and remove on the shared registry.
 */
#include "platform/audio/AudioDeviceRegistry.h"

#include <utility>

namespace ardvex::audio {
namespace {

// Kept back: the system object, and callers' own stand-in entries.
constexpr AudioDeviceID kFirstReservedDeviceID = kAudioObjectSystemObject;

}  // namespace

AudioDeviceRegistry& AudioDeviceRegistry::shared() {
  // Never destroyed: devices may still be looked up from threads that
  // outlive static destruction.
  static auto* registry = new AudioDeviceRegistry;
  return *registry;
}

AudioDeviceID AudioDeviceRegistry::add(std::shared_ptr<AudioDevice> device) {
  if (!device) return kAudioDeviceUnknown;
  AudioDeviceID id = kAudioDeviceUnknown;
  {
    std::lock_guard lock(mutex_);
    // Checked under the lock so that two threads adding the same device can't both pass. The ID is
    // not reset on removal, so a removed device is refused too, and numbering stops at the
    // reserved value instead of wrapping.
    if (device->deviceID() != kAudioDeviceUnknown || nextID_ >= kFirstReservedDeviceID) return kAudioDeviceUnknown;
    id = nextID_++;
    // Stored before the device enters the map, so whoever finds it there sees its ID.
    device->deviceID_.store(id, std::memory_order_release);
    devices_.emplace(id, std::move(device));
  }
  listeners_.notify(kAudioObjectSystemObject, globalProperty(AudioHardwareProperty::kDevices));
  return id;
}

bool AudioDeviceRegistry::remove(AudioDeviceID id) {
  std::shared_ptr<AudioDevice> removed;
  std::vector<uint32_t> clearedDefaults;
  {
    std::lock_guard lock(mutex_);
    const auto found = devices_.find(id);
    if (found == devices_.end()) return false;
    removed = std::move(found->second);
    devices_.erase(found);
    // Selectors are noted before the slots are cleared, since the comparison would fail
    // afterwards. A device that was both defaults, say ID 3, yields two notices.
    if (defaultOutput_ == id) clearedDefaults.push_back(AudioHardwareProperty::kDefaultOutputDevice);
    if (defaultInput_ == id) clearedDefaults.push_back(AudioHardwareProperty::kDefaultInputDevice);
    if (defaultOutput_ == id) defaultOutput_ = kAudioDeviceUnknown;
    if (defaultInput_ == id) defaultInput_ = kAudioDeviceUnknown;
  }
  // Gone: 'livn' fires once, and then the device's listeners are dropped
  // (the device no longer has the property to remove them by).
  listeners_.notify(id, globalProperty(AudioDeviceProperty::kDeviceIsAlive));
  listeners_.removeObject(id);
  listeners_.notify(kAudioObjectSystemObject, globalProperty(AudioHardwareProperty::kDevices));
  for (const uint32_t selector : clearedDefaults) listeners_.notify(kAudioObjectSystemObject, globalProperty(selector));
  // The device may be destroyed here, outside the lock: its destructor
  // joins its threads, which may be looking devices up.
  return true;
}

std::shared_ptr<AudioDevice> AudioDeviceRegistry::find(AudioDeviceID id) const {
  std::lock_guard lock(mutex_);
  const auto found = devices_.find(id);
  // The shared pointer is copied under the lock, so a concurrent remove can't free the device
  // first.
  return found == devices_.end() ? nullptr : found->second;
}

std::vector<AudioDeviceID> AudioDeviceRegistry::deviceIDs() const {
  std::lock_guard lock(mutex_);
  std::vector<AudioDeviceID> ids;
  ids.reserve(devices_.size());
  // The map iterates by key, which gives the increasing order. An ID may be removed before the
  // caller uses it, so find can still return null for it.
  for (const auto& entry : devices_) ids.push_back(entry.first);
  return ids;
}

void AudioDeviceRegistry::setDefaultDevice(uint32_t selector, AudioDeviceID id) {
  {
    std::lock_guard lock(mutex_);
    AudioDeviceID& slot =
        selector == AudioHardwareProperty::kDefaultInputDevice ? defaultInput_ : defaultOutput_;
    // Setting the same ID again sends no notice.
    if (slot == id) return;
    slot = id;
  }
  listeners_.notify(kAudioObjectSystemObject, globalProperty(selector));
}

AudioDeviceID AudioDeviceRegistry::defaultDevice(uint32_t selector) const {
  std::lock_guard lock(mutex_);
  return selector == AudioHardwareProperty::kDefaultInputDevice ? defaultInput_ : defaultOutput_;
}

AudioStatus AudioDeviceRegistry::addPropertyListener(uint32_t object, const AudioPropertyAddress& address,
                                                     platform::DispatchQueue& queue,
                                                     AudioPropertyListenerBlock block,
                                                     AudioPropertyListenerID* outID) {
  if (outID == nullptr || !block) return kAudioBadParameterError;
  // The system object has no map entry, so only other objects are looked up. Failing either check
  // leaves *outID untouched.
  if (object != kAudioObjectSystemObject && !find(object)) return kAudioBadObjectError;
  *outID = listeners_.add(object, address, queue, std::move(block));
  return kAudioOK;
}

AudioStatus AudioDeviceRegistry::removePropertyListener(uint32_t object, const AudioPropertyAddress& address,
                                                        AudioPropertyListenerID id) {
  return listeners_.remove(object, address, id) ? kAudioOK : kAudioBadParameterError;
}

void AudioDeviceRegistry::notifyPropertyChanged(uint32_t object, const AudioPropertyAddress& address) {
  listeners_.notify(object, address);
}

// device_ is declared first, so it is copied before the argument is moved into add. If add
// refuses, id_ is 0 and the device is held without being registered by this object.
AudioDeviceRegistration::AudioDeviceRegistration(std::shared_ptr<AudioDevice> device)
    : device_(device), id_(AudioDeviceRegistry::shared().add(std::move(device))) {}

AudioDeviceRegistration::~AudioDeviceRegistration() { reset(); }

// The source's ID becomes 0, so its destructor won't unregister the device now held here.
AudioDeviceRegistration::AudioDeviceRegistration(AudioDeviceRegistration&& other) noexcept
    : device_(std::move(other.device_)), id_(std::exchange(other.id_, kAudioDeviceUnknown)) {}

AudioDeviceRegistration& AudioDeviceRegistration::operator=(AudioDeviceRegistration&& other) noexcept {
  if (this != &other) {
    // Unregisters the device held so far; on self-assignment that would drop the very entry to be
    // kept.
    reset();
    device_ = std::move(other.device_);
    id_ = std::exchange(other.id_, kAudioDeviceUnknown);
  }
  return *this;
}

void AudioDeviceRegistration::reset() {
  // device_ still holds its reference during remove, so the device outlives the notices sent
  // there. Zeroing the ID afterwards makes a repeated reset harmless.
  if (id_ != kAudioDeviceUnknown) AudioDeviceRegistry::shared().remove(id_);
  id_ = kAudioDeviceUnknown;
  device_.reset();
}

}  // namespace ardvex::audio
