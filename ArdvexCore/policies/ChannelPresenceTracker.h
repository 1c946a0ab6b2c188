#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <span>
#include <unordered_map>

namespace ardvex {

// Remembers, per stream and channel, the sequence number of the last packet
// that carried the channel, and answers which channels were seen within the
// last `absenceWindow` packets. Sequences wrap at 2^32; a sequence counts as
// newer when it is 0 ... 0x7FFFFFFE steps ahead of the stored one.
//
// A plain value without locking: the owner serialises access. It allocates
// when a stream or channel is first seen, so its owner keeps it off the
// realtime threads or accepts that cost once per channel.
class ChannelPresenceTracker {
 public:
  explicit ChannelPresenceTracker(uint32_t absenceWindow);

  uint32_t absenceWindow() const { return absenceWindow_; }

  // Records `sequence` for every channel in firstChannel ..< endChannel.
  void observeChannels(uint32_t streamID, int64_t firstChannel, int64_t endChannel, uint32_t sequence);
  // Records `sequence` for every listed channel, in order.
  void observeChannels(uint32_t streamID, std::span<const int64_t> channels, uint32_t sequence);

  // The stream's channels seen at most absenceWindow sequences before
  // `sequence` (possibly none); nothing when the stream is unknown.
  std::optional<std::set<int64_t>> activeChannels(uint32_t streamID, uint32_t sequence) const;

  void forgetStream(uint32_t streamID);

 private:
  void observe(std::map<int64_t, uint32_t>*& channels, uint32_t streamID, int64_t channel, uint32_t sequence);

  uint32_t absenceWindow_;
  std::unordered_map<uint32_t, std::map<int64_t, uint32_t>> lastSeenSequence_;
};

}  // namespace ardvex
