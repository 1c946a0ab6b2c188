#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "platform/audio/AudioProperty.h"
#include "platform/audio/AudioUnit.h"

namespace ardvex::audio {

struct AudioComponentDescription {
  uint32_t componentType = 0;
  uint32_t componentSubType = 0;
  uint32_t componentManufacturer = 0;
  uint32_t componentFlags = 0;
  uint32_t componentFlagsMask = 0;

  friend bool operator==(const AudioComponentDescription&, const AudioComponentDescription&) = default;
};

inline constexpr uint32_t kAudioUnitType_Output = fourCharCode("auou");
inline constexpr uint32_t kAudioUnitSubType_HALOutput = fourCharCode("ahal");
inline constexpr uint32_t kAudioUnitManufacturer_Apple = fourCharCode("appl");

// The description of the device unit: what a device layer publishes while
// it can reach its audio server.
inline constexpr AudioComponentDescription kHALOutputComponentDescription{
    kAudioUnitType_Output, kAudioUnitSubType_HALOutput, kAudioUnitManufacturer_Apple, 0, 0};

// A kind of unit that can be instantiated.
class AudioComponent {
 public:
  virtual ~AudioComponent() = default;
  virtual AudioComponentDescription description() const = 0;
  // A new unit in *outUnit, or a failure status (*outUnit then null). A
  // component may also answer kAudioOK with a null unit: callers treat
  // that as a failure of its own.
  virtual AudioStatus newInstance(std::unique_ptr<AudioUnit>* outUnit) = 0;
};

// The published components, in publication order. Any thread.
class AudioComponentRegistry {
 public:
  static AudioComponentRegistry& shared();

  void add(std::shared_ptr<AudioComponent> component);
  void remove(const AudioComponent* component);
  // The first component after `after` (from the start when null) whose
  // description matches: type, subtype and manufacturer equal where the
  // query's are not 0.
  std::shared_ptr<AudioComponent> findNext(const AudioComponent* after, const AudioComponentDescription& query) const;

 private:
  mutable std::mutex mutex_;
  std::vector<std::shared_ptr<AudioComponent>> components_;
};

// Keeps a component published for its own lifetime.
class AudioComponentPublication {
 public:
  explicit AudioComponentPublication(std::shared_ptr<AudioComponent> component);
  ~AudioComponentPublication();
  AudioComponentPublication(const AudioComponentPublication&) = delete;
  AudioComponentPublication& operator=(const AudioComponentPublication&) = delete;

 private:
  std::shared_ptr<AudioComponent> component_;
};

std::shared_ptr<AudioComponent> audioComponentFindNext(const AudioComponent* after,
                                                       const AudioComponentDescription& query);
AudioStatus audioComponentInstanceNew(AudioComponent& component, std::unique_ptr<AudioUnit>* outUnit);

}  // namespace ardvex::audio
