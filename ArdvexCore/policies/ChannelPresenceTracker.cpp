#include "ArdvexCore/policies/ChannelPresenceTracker.h"

#include <algorithm>

#include "ArdvexCore/policies/SequenceMath.h"

namespace ardvex {

ChannelPresenceTracker::ChannelPresenceTracker(uint32_t absenceWindow) : absenceWindow_(std::max(absenceWindow, 1u)) {}

void ChannelPresenceTracker::observe(std::map<int64_t, uint32_t>*& channels, uint32_t streamID, int64_t channel,
                                     uint32_t sequence) {
  if (channel < 0) return;
  if (channels) {
    const auto found = channels->find(channel);
    if (found != channels->end()) {
      // A sequence more than half the range behind (0x7FFFFFFF steps or
      // more) is an older packet arriving late: it must not move the
      // channel's last sighting backwards.
      if (!SequenceMath::isAtOrAhead(sequence, found->second, SequenceMath::kHalfRangeAheadExclusive)) return;
      found->second = sequence;
      return;
    }
  } else {
    channels = &lastSeenSequence_[streamID];
  }
  (*channels)[channel] = sequence;
}

void ChannelPresenceTracker::observeChannels(uint32_t streamID, int64_t firstChannel, int64_t endChannel,
                                             uint32_t sequence) {
  std::map<int64_t, uint32_t>* channels = nullptr;
  if (const auto it = lastSeenSequence_.find(streamID); it != lastSeenSequence_.end()) channels = &it->second;
  for (int64_t c = std::max<int64_t>(firstChannel, 0); c < endChannel; ++c) observe(channels, streamID, c, sequence);
}

void ChannelPresenceTracker::observeChannels(uint32_t streamID, std::span<const int64_t> list, uint32_t sequence) {
  std::map<int64_t, uint32_t>* channels = nullptr;
  if (const auto it = lastSeenSequence_.find(streamID); it != lastSeenSequence_.end()) channels = &it->second;
  for (int64_t c : list) observe(channels, streamID, c, sequence);
}

std::optional<std::set<int64_t>> ChannelPresenceTracker::activeChannels(uint32_t streamID, uint32_t sequence) const {
  const auto it = lastSeenSequence_.find(streamID);
  if (it == lastSeenSequence_.end()) return std::nullopt;
  std::set<int64_t> present;
  for (const auto& [channel, lastSeen] : it->second) {
    // A stored sequence newer than `sequence` gives a distance near 2^32 and
    // so is not present.
    if (SequenceMath::distance(sequence, lastSeen) <= absenceWindow_) present.insert(present.end(), channel);
  }
  return present;
}

void ChannelPresenceTracker::forgetStream(uint32_t streamID) { lastSeenSequence_.erase(streamID); }

}  // namespace ardvex
