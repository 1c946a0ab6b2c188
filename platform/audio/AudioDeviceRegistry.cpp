#include "platform/audio/AudioDeviceRegistry.h"

#include <utility>

namespace ardvex::audio {
namespace {

// Kept back for callers' own stand-in entries.
constexpr AudioDeviceID kReservedDeviceID = 0xFFFFFFFF;

}  // namespace

AudioDeviceRegistry& AudioDeviceRegistry::shared() {
  // Never destroyed: devices may still be looked up from threads that
  // outlive static destruction.
  static auto* registry = new AudioDeviceRegistry;
  return *registry;
}

AudioDeviceID AudioDeviceRegistry::add(std::shared_ptr<AudioDevice> device) {
  if (!device) return kAudioDeviceUnknown;
  std::lock_guard lock(mutex_);
  if (device->deviceID() != kAudioDeviceUnknown || nextID_ == kReservedDeviceID) return kAudioDeviceUnknown;
  const AudioDeviceID id = nextID_++;
  device->deviceID_.store(id, std::memory_order_release);
  devices_.emplace(id, std::move(device));
  return id;
}

bool AudioDeviceRegistry::remove(AudioDeviceID id) {
  std::shared_ptr<AudioDevice> removed;
  {
    std::lock_guard lock(mutex_);
    const auto found = devices_.find(id);
    if (found == devices_.end()) return false;
    removed = std::move(found->second);
    devices_.erase(found);
  }
  // The device may be destroyed here, outside the lock: its destructor
  // joins its threads, which may be looking devices up.
  return true;
}

std::shared_ptr<AudioDevice> AudioDeviceRegistry::find(AudioDeviceID id) const {
  std::lock_guard lock(mutex_);
  const auto found = devices_.find(id);
  return found == devices_.end() ? nullptr : found->second;
}

std::vector<AudioDeviceID> AudioDeviceRegistry::deviceIDs() const {
  std::lock_guard lock(mutex_);
  std::vector<AudioDeviceID> ids;
  ids.reserve(devices_.size());
  for (const auto& entry : devices_) ids.push_back(entry.first);
  return ids;
}

AudioDeviceRegistration::AudioDeviceRegistration(std::shared_ptr<AudioDevice> device)
    : device_(device), id_(AudioDeviceRegistry::shared().add(std::move(device))) {}

AudioDeviceRegistration::~AudioDeviceRegistration() { reset(); }

AudioDeviceRegistration::AudioDeviceRegistration(AudioDeviceRegistration&& other) noexcept
    : device_(std::move(other.device_)), id_(std::exchange(other.id_, kAudioDeviceUnknown)) {}

AudioDeviceRegistration& AudioDeviceRegistration::operator=(AudioDeviceRegistration&& other) noexcept {
  if (this != &other) {
    reset();
    device_ = std::move(other.device_);
    id_ = std::exchange(other.id_, kAudioDeviceUnknown);
  }
  return *this;
}

void AudioDeviceRegistration::reset() {
  if (id_ != kAudioDeviceUnknown) AudioDeviceRegistry::shared().remove(id_);
  id_ = kAudioDeviceUnknown;
  device_.reset();
}

}  // namespace ardvex::audio
