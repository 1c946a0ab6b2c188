/*
 * Reduces received packets and meter levels to what a periodic reader needs.
 * StreamCoalescer::record calls the policies under its lock: accept decides whether an entry
 * counts, merge folds it into the pending one. Local meters instead use two buffers that drain
 * swaps, so the reader holds one while record fills the other.
 */
#include "ArdvexApp/state/MetricCoalescers.h"

#include <algorithm>
#include <mutex>

namespace ardvex::app {

PacketMetric PacketMetric::of(const wire::NativeAudioPacket& packet) {
  return PacketMetric{packet.streamID(),  packet.sequenceNumber(), packet.sampleRate(), packet.sampleRateMismatch(),
                      packet.frameCount(), packet.channelOffset(),  packet.payloadChannelCount()};
}

// The 32-bit product's top ten bits give 0 to 1023, matching kCapacity: 1 starts at 632, 2 at 241.
size_t SequenceNumberSet::probeStart(uint32_t sequence) const {
  // Fibonacci hashing: consecutive numbers spread over the table.
  return static_cast<size_t>((sequence * 2654435769u) >> 22);
}

bool SequenceNumberSet::contains(uint32_t sequence) const {
  for (size_t i = probeStart(sequence);; i = (i + 1) % kCapacity) {
    if (!(used_[i / 64] >> (i % 64) & 1)) return false;
    if (values_[i] == sequence) return true;
  }
}

bool SequenceNumberSet::insert(uint32_t sequence) {
  size_t i = probeStart(sequence);
  for (;; i = (i + 1) % kCapacity) {
    if (!(used_[i / 64] >> (i % 64) & 1)) break;
    if (values_[i] == sequence) return false;
  }
  // Only a new number gets here, so a repeat leaves a full set intact.
  if (count_ == kLimit) {
    // The 513th number: start over holding only it.
    clear();
    return insert(sequence);
  }
  used_[i / 64] |= uint64_t(1) << (i % 64);
  values_[i] = sequence;
  ++count_;
  return true;
}

void SequenceNumberSet::clear() {
  // Old numbers stay in values_, but lookups stop at an unused entry before reading them.
  used_.fill(0);
  count_ = 0;
}

bool PacketMetricPolicy::accept(State& seen, const Entry& incoming) { return seen.insert(incoming.sequenceNumber); }

void LevelMessagePolicy::merge(Entry& pending, const Entry& incoming) {
  pending.streamID = incoming.streamID;
  pending.sequenceNumber = incoming.sequenceNumber;
  pending.sampleRate = incoming.sampleRate;
  for (size_t i = 0; i < pending.levels.size(); ++i) pending.levels[i] = std::max(pending.levels[i], incoming.levels[i]);
}

void LocalMeterCoalescer::record(std::span<const float> levels) {
  if (!mutex_.tryLock()) {
    skipped_.fetch_add(1, std::memory_order_relaxed);
    return;
  }
  size_t n = std::min(levels.size(), kChannels);
  Levels& p = *pending_;
  if (!p.present) {
    std::copy_n(levels.begin(), n, p.values.begin());
    p.count = n;
    p.present = true;
  } else {
    // Past p.count lie leftovers of an earlier period, so those are overwritten: pending {0.2}
    // with incoming {0.1, 0.5} gives {0.2, 0.5}.
    for (size_t i = 0; i < n; ++i) p.values[i] = i < p.count ? std::max(p.values[i], levels[i]) : levels[i];
    p.count = std::max(p.count, n);
  }
  mutex_.unlock();
}

std::optional<std::span<const float>> LocalMeterCoalescer::drain() {
  // The swap hands this buffer to record, which would otherwise merge into levels already
  // delivered.
  drained_->present = false;
  {
    std::lock_guard lock(mutex_);
    std::swap(pending_, drained_);
  }
  if (!drained_->present) return std::nullopt;
  return std::span<const float>(drained_->values.data(), drained_->count);
}

void LocalMeterCoalescer::clear() {
  std::lock_guard lock(mutex_);
  pending_->present = false;
}

}  // namespace ardvex::app
