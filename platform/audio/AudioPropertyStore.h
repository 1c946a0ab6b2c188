#pragma once

#include <cstdint>
#include <cstring>
#include <mutex>
#include <optional>
#include <span>
#include <vector>

#include "platform/audio/AudioProperty.h"
#include "platform/audio/AudioStatus.h"

namespace ardvex::audio {

// Which property calls an injected failure applies to.
enum AudioPropertyOperation : uint32_t {
  kAudioPropertyDataSize = 0x1,
  kAudioPropertyRead = 0x2,
  kAudioPropertyWrite = 0x4,
  kAudioPropertyAllOperations = 0x7,
};

// Property values by address, as raw bytes with an element size, with the
// answers of AudioDevice's four property calls. A property is present (with
// a value), absent (hasProperty false, every call kAudioUnknownPropertyError)
// or failing (present, but the chosen calls return the chosen status).
// Devices that keep their properties themselves (the fake) use it, and so
// may a real device layer for values it caches. Every method takes one
// short lock; any thread but a realtime one.
class AudioPropertyStore {
 public:
  // Present with `size` bytes of `data`, read and written in whole elements
  // of `elementSize` bytes. Clears an injected failure. `settable` false
  // makes writes kAudioIllegalOperationError.
  void set(const AudioPropertyAddress& address, const void* data, uint32_t size, uint32_t elementSize,
           bool settable);

  template <class T>
  void setValue(const AudioPropertyAddress& address, const T& value, bool settable = true) {
    set(address, &value, sizeof(T), sizeof(T), settable);
  }
  template <class T>
  void setList(const AudioPropertyAddress& address, std::span<const T> values, bool settable = false) {
    set(address, values.data(), static_cast<uint32_t>(values.size_bytes()), sizeof(T), settable);
  }

  // Absent.
  void remove(const AudioPropertyAddress& address);
  // Present (made so, empty, if absent), and the calls in `operations` (a
  // mask of AudioPropertyOperation) return `status`; 0 clears the failure.
  void fail(const AudioPropertyAddress& address, AudioStatus status,
            uint32_t operations = kAudioPropertyAllOperations);

  bool has(const AudioPropertyAddress& address) const;
  AudioStatus dataSize(const AudioPropertyAddress& address, uint32_t* outSize) const;
  AudioStatus read(const AudioPropertyAddress& address, uint32_t* ioSize, void* outData) const;
  // What write would answer for `size` bytes, without storing anything.
  AudioStatus checkWrite(const AudioPropertyAddress& address, uint32_t size) const;
  // Checks presence, failure, settability and size (a whole number of
  // elements, at least one), then stores the bytes.
  AudioStatus write(const AudioPropertyAddress& address, uint32_t size, const void* data);

  // The stored value when present with exactly sizeof(T) bytes (failures
  // ignored): for the device itself and for tests.
  template <class T>
  std::optional<T> value(const AudioPropertyAddress& address) const {
    std::vector<unsigned char> bytes;
    if (!storedBytes(address, bytes) || bytes.size() != sizeof(T)) return std::nullopt;
    T result;
    std::memcpy(&result, bytes.data(), sizeof(T));
    return result;
  }

 private:
  struct Entry {
    AudioPropertyAddress address;
    std::vector<unsigned char> bytes;
    uint32_t elementSize = 1;
    bool settable = true;
    AudioStatus failure = kAudioOK;
    uint32_t failingOperations = 0;
  };

  Entry* find(const AudioPropertyAddress& address);
  const Entry* find(const AudioPropertyAddress& address) const;
  static AudioStatus failureFor(const Entry* entry, AudioPropertyOperation operation);
  static AudioStatus writeStatus(const Entry* entry, uint32_t size);
  bool storedBytes(const AudioPropertyAddress& address, std::vector<unsigned char>& out) const;

  mutable std::mutex mutex_;
  // A handful of properties per device: a flat list beats a map here.
  std::vector<Entry> entries_;
};

}  // namespace ardvex::audio
