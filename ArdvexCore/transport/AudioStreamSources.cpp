/*
 * Remembers the last source key of each stream in preallocated slots. Recording and querying share
 * one search that caches its last hit, so even the const query writes to the object and needs the
 * same lock as recording. A counter stepped on each accepted note orders the streams by age for
 * replacement.
 */
#include "ArdvexCore/transport/AudioStreamSources.h"

#include <algorithm>

namespace ardvex::transport {

AudioStreamSources::AudioStreamSources() : entries_(kCapacity) {}

std::optional<size_t> AudioStreamSources::find(uint32_t streamID) const {
  // The bound matters after clear(), which leaves old entries in the storage.
  if (lastHit_ < count_ && entries_[lastHit_].streamID == streamID) return lastHit_;
  for (size_t i = 0; i < count_; ++i) {
    if (entries_[i].streamID == streamID) {
      lastHit_ = i;
      return i;
    }
  }
  return std::nullopt;
}

std::optional<std::string_view> AudioStreamSources::current(uint32_t streamID) const {
  const auto slot = find(streamID);
  if (!slot) return std::nullopt;
  return entries_[*slot].view();
}

bool AudioStreamSources::note(uint32_t streamID, std::string_view endpointKey) {
  if (endpointKey.size() > kMaxKeyBytes) return false;
  std::optional<size_t> slot = find(streamID);
  bool changed = true;
  if (slot) {
    changed = entries_[*slot].view() != endpointKey;
  } else if (count_ < entries_.size()) {
    slot = count_++;
  } else {
    slot = static_cast<size_t>(std::min_element(entries_.begin(), entries_.end(),
                                                [](const Entry& a, const Entry& b) { return a.lastNoted < b.lastNoted; }) -
                               entries_.begin());
  }
  Entry& entry = entries_[*slot];
  // An unchanged key still refreshes the age, so a stream noted regularly is not the first to be
  // replaced.
  entry.lastNoted = ++clock_;
  if (changed) {
    entry.streamID = streamID;
    entry.keyBytes = static_cast<uint8_t>(endpointKey.size());
    std::copy(endpointKey.begin(), endpointKey.end(), entry.key.begin());
  }
  lastHit_ = *slot;
  return changed;
}

void AudioStreamSources::clear() {
  count_ = 0;
  lastHit_ = 0;
}

}  // namespace ardvex::transport
