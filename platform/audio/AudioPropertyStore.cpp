/*
 * Holds property values as raw bytes in a flat list and answers size, read and write calls on
 * them. Each public method takes the lock once and then uses the private helpers, which do no
 * locking themselves. Presence and injected failures are judged in one place for all three kinds
 * of call, before any bytes are touched.
 */
#include "platform/audio/AudioPropertyStore.h"

#include <algorithm>

namespace ardvex::audio {

// The caller must hold mutex_, and the pointer is good only until entries_ next changes.
AudioPropertyStore::Entry* AudioPropertyStore::find(const AudioPropertyAddress& address) {
  for (Entry& entry : entries_) {
    if (entry.address == address) return &entry;
  }
  return nullptr;
}

const AudioPropertyStore::Entry* AudioPropertyStore::find(const AudioPropertyAddress& address) const {
  return const_cast<AudioPropertyStore*>(this)->find(address);
}

// Absence is checked first, so callers may use the entry once this returns kAudioOK. A failure
// touches only the operations in its mask: with 0x3, size and read calls fail while writes carry
// on.
AudioStatus AudioPropertyStore::failureFor(const Entry* entry, AudioPropertyOperation operation) {
  if (entry == nullptr) return kAudioUnknownPropertyError;
  if ((entry->failingOperations & operation) != 0) return entry->failure;
  return kAudioOK;
}

void AudioPropertyStore::set(const AudioPropertyAddress& address, const void* data, uint32_t size,
                             uint32_t elementSize, bool settable) {
  std::lock_guard lock(mutex_);
  Entry* entry = find(address);
  if (entry == nullptr) {
    // A placeholder whose remaining fields are all overwritten below.
    entries_.push_back(Entry{address, {}, 1, true, kAudioOK, 0});
    entry = &entries_.back();
  }
  const auto* bytes = static_cast<const unsigned char*>(data);
  entry->bytes.assign(bytes, bytes + size);
  // Kept at 1 or more because read and writeStatus divide by it.
  entry->elementSize = std::max<uint32_t>(elementSize, 1);
  entry->settable = settable;
  entry->failure = kAudioOK;
  entry->failingOperations = 0;
}

void AudioPropertyStore::remove(const AudioPropertyAddress& address) {
  std::lock_guard lock(mutex_);
  std::erase_if(entries_, [&](const Entry& entry) { return entry.address == address; });
}

void AudioPropertyStore::fail(const AudioPropertyAddress& address, AudioStatus status, uint32_t operations) {
  std::lock_guard lock(mutex_);
  Entry* entry = find(address);
  if (entry == nullptr) {
    // The new entry is empty and settable, and it stays present after the failure is cleared.
    entries_.push_back(Entry{address, {}, 1, true, kAudioOK, 0});
    entry = &entries_.back();
  }
  entry->failure = status;
  entry->failingOperations = status == kAudioOK ? 0 : operations;
}

bool AudioPropertyStore::has(const AudioPropertyAddress& address) const {
  std::lock_guard lock(mutex_);
  return find(address) != nullptr;
}

AudioStatus AudioPropertyStore::dataSize(const AudioPropertyAddress& address, uint32_t* outSize) const {
  if (outSize == nullptr) return kAudioBadParameterError;
  std::lock_guard lock(mutex_);
  const Entry* entry = find(address);
  if (const AudioStatus status = failureFor(entry, kAudioPropertyDataSize); status != kAudioOK) return status;
  *outSize = static_cast<uint32_t>(entry->bytes.size());
  return kAudioOK;
}

AudioStatus AudioPropertyStore::read(const AudioPropertyAddress& address, uint32_t* ioSize, void* outData) const {
  if (ioSize == nullptr || outData == nullptr) return kAudioBadParameterError;
  std::lock_guard lock(mutex_);
  const Entry* entry = find(address);
  if (const AudioStatus status = failureFor(entry, kAudioPropertyRead); status != kAudioOK) return status;
  // With 8-byte elements, 24 bytes stored and room for 20, 20 / 8 * 8 gives 16 bytes copied. An
  // empty value passes the size check with any buffer and reads as 0 bytes.
  const size_t available = entry->bytes.size();
  if (available > 0 && *ioSize < entry->elementSize) return kAudioBadPropertySizeError;
  // Whole elements only: half a double is no value at all.
  const size_t copied = std::min<size_t>(available, *ioSize / entry->elementSize * entry->elementSize);
  std::copy_n(entry->bytes.begin(), copied, static_cast<unsigned char*>(outData));
  *ioSize = static_cast<uint32_t>(copied);
  return kAudioOK;
}

// Shared by checkWrite and write so that both give the same answer for the same state.
AudioStatus AudioPropertyStore::writeStatus(const Entry* entry, uint32_t size) {
  if (const AudioStatus status = failureFor(entry, kAudioPropertyWrite); status != kAudioOK) return status;
  if (!entry->settable) return kAudioIllegalOperationError;
  // The stored length does not matter, only whole elements: with 4-byte elements, 8 bytes pass and
  // 6 are refused.
  if (size == 0 || size % entry->elementSize != 0) return kAudioBadPropertySizeError;
  return kAudioOK;
}

AudioStatus AudioPropertyStore::checkWrite(const AudioPropertyAddress& address, uint32_t size) const {
  std::lock_guard lock(mutex_);
  // The answer holds only while the lock does; write checks again for itself.
  return writeStatus(find(address), size);
}

AudioStatus AudioPropertyStore::write(const AudioPropertyAddress& address, uint32_t size, const void* data) {
  if (data == nullptr) return kAudioBadParameterError;
  std::lock_guard lock(mutex_);
  Entry* entry = find(address);
  // Checked under the same lock as the store, so the entry cannot change in between.
  if (const AudioStatus status = writeStatus(entry, size); status != kAudioOK) return status;
  const auto* bytes = static_cast<const unsigned char*>(data);
  // Replaces the whole value, which may become longer or shorter.
  entry->bytes.assign(bytes, bytes + size);
  return kAudioOK;
}

// Copies the bytes out under the lock, so the caller can compare and convert them without holding
// it.
bool AudioPropertyStore::storedBytes(const AudioPropertyAddress& address, std::vector<unsigned char>& out) const {
  std::lock_guard lock(mutex_);
  const Entry* entry = find(address);
  if (entry == nullptr) return false;
  out = entry->bytes;
  return true;
}

}  // namespace ardvex::audio
