/*
 * Keeps a process-wide list of audio components and creates units from them. A publication adds
 * its component on construction and removes it on destruction; in between, callers walk the list
 * by passing each result back as `after`, then ask the chosen component for a unit. One mutex
 * guards the list.
 */
#include "platform/audio/AudioComponent.h"

#include <algorithm>
#include <utility>

namespace ardvex::audio {
namespace {

bool matches(const AudioComponentDescription& have, const AudioComponentDescription& query) {
  const auto field = [](uint32_t value, uint32_t wanted) { return wanted == 0 || value == wanted; };
  // Flags are not compared; a query of {kAudioUnitType_Output, 0, 0} finds output components of
  // any subtype and manufacturer.
  return field(have.componentType, query.componentType) && field(have.componentSubType, query.componentSubType) &&
         field(have.componentManufacturer, query.componentManufacturer);
}

}  // namespace

AudioComponentRegistry& AudioComponentRegistry::shared() {
  // Never deleted, so a publication destroyed during static destruction can still unregister.
  static auto* registry = new AudioComponentRegistry;
  return *registry;
}

void AudioComponentRegistry::add(std::shared_ptr<AudioComponent> component) {
  // findNext dereferences entries unchecked, so null must not get in.
  if (!component) return;
  std::lock_guard lock(mutex_);
  components_.push_back(std::move(component));
}

void AudioComponentRegistry::remove(const AudioComponent* component) {
  std::lock_guard lock(mutex_);
  std::erase_if(components_, [&](const auto& entry) { return entry.get() == component; });
}

std::shared_ptr<AudioComponent> AudioComponentRegistry::findNext(const AudioComponent* after,
                                                                 const AudioComponentDescription& query) const {
  std::lock_guard lock(mutex_);
  auto it = components_.begin();
  if (after != nullptr) {
    it = std::find_if(components_.begin(), components_.end(), [&](const auto& entry) { return entry.get() == after; });
    // An `after` that is no longer listed ends the walk instead of restarting it.
    if (it == components_.end()) return nullptr;
    ++it;
  }
  for (; it != components_.end(); ++it) {
    // description() runs under the lock, so it must not call back into the registry.
    if (matches((*it)->description(), query)) return *it;
  }
  return nullptr;
}

AudioComponentPublication::AudioComponentPublication(std::shared_ptr<AudioComponent> component)
    : component_(std::move(component)) {
  AudioComponentRegistry::shared().add(component_);
}

AudioComponentPublication::~AudioComponentPublication() { AudioComponentRegistry::shared().remove(component_.get()); }

std::shared_ptr<AudioComponent> audioComponentFindNext(const AudioComponent* after,
                                                       const AudioComponentDescription& query) {
  return AudioComponentRegistry::shared().findNext(after, query);
}

AudioStatus audioComponentInstanceNew(AudioComponent& component, std::unique_ptr<AudioUnit>* outUnit) {
  if (outUnit == nullptr) return kAudioBadParameterError;
  // A unit already held is destroyed first, so a failure can't leave the old one behind.
  outUnit->reset();
  return component.newInstance(outUnit);
}

}  // namespace ardvex::audio
