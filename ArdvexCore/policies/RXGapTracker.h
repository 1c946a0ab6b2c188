#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <span>
#include <vector>

#include "ArdvexCore/native/RealtimeMutex.h"

namespace ardvex {

// Finds the audio packets a receiver has missed, so that the engine can ask
// the sender to replay them. One shard per (stream, channel offset) holds the
// last sequence delivered and the sequences skipped and not yet arrived, each
// with when the gap was seen, when it was last requested and how often.
//
// A missing sequence is remembered only while it lies within kWindow (256)
// sequences behind the shard's newest one, so each shard keeps its missing
// set in a ring of kWindow slots indexed by sequence mod kWindow; the shards
// themselves come from a pool allocated by the constructor. observe() on the
// receive thread therefore never allocates: it takes the one short lock and
// touches two slots for an in-order packet. A packet that would need a shard
// beyond the pool is not tracked and is counted in untrackedPacketCount().
//
// Every operation holds the lock for its whole duration and calls nothing
// outside while holding it; results that need memory are built after the
// lock is released.
class RXGapTracker {
 public:
  struct ShardKey {
    uint32_t streamID = 0;
    uint16_t channelOffset = 0;
    friend bool operator==(const ShardKey&, const ShardKey&) = default;
  };

  struct Missing {
    std::optional<double> firstDetected;  // seconds; when the gap was first seen
    double lastRequested = 0;             // seconds; 0 means never requested
    int64_t attempts = 0;                 // requests made so far
    friend bool operator==(const Missing&, const Missing&) = default;
  };

  // How far behind the newest sequence a gap is still remembered; a jump of
  // more than this forgets the shard's gaps without reporting the jump.
  static constexpr uint32_t kWindow = 256;
  // The most sequences one packet can reveal as missing.
  static constexpr size_t kMaxNewlyMissing = kWindow - 1;
  static constexpr size_t kDefaultMaxShards = 512;

  // Preallocates room for maxShards shards at once (about 8 KiB each).
  explicit RXGapTracker(size_t maxShards = kDefaultMaxShards);
  RXGapTracker(const RXGapTracker&) = delete;
  RXGapTracker& operator=(const RXGapTracker&) = delete;

  // Records one received packet (now: monotonic seconds, if known). Returns
  // how many sequences this packet revealed as newly missing and writes the
  // first newlyMissing.size() of them there, in ascending sequence order.
  // Called on the receive thread; never allocates. When the packet fills a
  // gap and `filled` is given, the gap's record is written there (so that a
  // receiver can tell a requested packet from one merely reordered).
  size_t observe(uint32_t streamID, uint16_t channelOffset, uint32_t sequence, std::optional<double> now,
                 std::span<uint32_t> newlyMissing = {}, std::optional<Missing>* filled = nullptr);

  // The missing sequences of one shard that should be requested now, in
  // plain ascending unsigned order; empty for an unknown shard. A sequence is
  // due when it has had fewer than maxAttempts requests, lies at least
  // reorderWindow behind the newest sequence (0 disables that test), could
  // still arrive within playoutBudget after a round trip plus safetyMargin (a
  // non-finite budget disables that test), and was never requested or last
  // requested at least retryInterval ago. All times in seconds.
  // Called on the loss-report tick.
  std::vector<uint32_t> dueSequences(uint32_t streamID, uint16_t channelOffset, int64_t maxAttempts,
                                     uint32_t reorderWindow, double now, double retryInterval, double playoutBudget,
                                     double rtt, double safetyMargin) const;

  // Records a request at `now` for each listed sequence still missing in the
  // shard; others, and an unknown shard, are ignored. Called on the loss-report
  // tick.
  void markRequested(uint32_t streamID, uint16_t channelOffset, std::span<const uint32_t> sequences, double now);

  // Channel offsets of the stream's shards, ascending. Called on the
  // loss-report tick and the control paths.
  std::vector<uint16_t> channelOffsets(uint32_t streamID) const;
  // Called on the control paths.
  void removeShard(uint32_t streamID, uint16_t channelOffset);
  // Removes every shard of the stream, one shard per lock hold. Never
  // allocates (the receive thread's epoch reset calls it).
  void removeStream(uint32_t streamID);
  void reset();

  // Missing entries over all shards.
  size_t missingCount() const;
  std::optional<uint32_t> lastDeliveredSequence(uint32_t streamID, uint16_t channelOffset) const;
  std::optional<Missing> missing(uint32_t streamID, uint16_t channelOffset, uint32_t sequence) const;
  // The shard's missing sequences, oldest (furthest behind) first.
  std::vector<uint32_t> missingSequences(uint32_t streamID, uint16_t channelOffset) const;
  // Packets not tracked because every preallocated shard was in use; a
  // non-realtime tick may report it.
  uint64_t untrackedPacketCount() const;
  size_t maxShards() const { return keys_.size(); }

 private:
  struct Slot {
    uint32_t sequence;
    bool hasFirstDetected;
    double firstDetected;
    double lastRequested;
    int64_t attempts;
  };
  struct Shard {
    uint32_t lastDelivered = 0;
    uint32_t missingCount = 0;
    std::array<uint64_t, kWindow / 64> occupied{};  // one bit per slot
    std::array<Slot, kWindow> slots;
  };
  static constexpr int32_t kEmpty = -1;

  int32_t findLocked(ShardKey key) const;
  void eraseFromTableLocked(size_t tableIndex);
  size_t homeIndex(ShardKey key) const;
  const Slot* findMissingLocked(const Shard& shard, uint32_t sequence) const;
  void removeSlotLocked(Shard& shard, size_t slot);
  void clearShardLocked(Shard& shard);

  // Priority-inheriting: the realtime receive thread takes it.
  mutable native::RealtimeMutex lock_;
  // Shard pool and its keys, by pool index; inUse_ marks the live ones.
  std::vector<Shard> shards_;
  std::vector<ShardKey> keys_;
  std::vector<uint8_t> inUse_;
  std::vector<int32_t> freeList_;  // free pool indices, used as a stack
  // Open addressing with linear probing: key -> pool index, kEmpty when free.
  std::vector<int32_t> table_;
  size_t tableMask_ = 0;
  size_t totalMissing_ = 0;
  uint64_t untrackedPackets_ = 0;
};

}  // namespace ardvex
