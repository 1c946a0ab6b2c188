/*
 * Tracks, for each stream and channel offset, which recent sequence numbers have not arrived, and
 * picks those worth requesting again. Each such pair owns a shard from a fixed pool, found through
 * an open-addressing hash table; a shard holds its newest sequence and one slot per sequence in
 * the window behind it. observe records and fills gaps, dueSequences selects candidates without
 * changing them, and markRequested must follow for retry spacing and attempt limits to take
 * effect. One lock guards all of this state, and helpers ending in Locked expect the caller to
 * hold it.
 */
#include "ArdvexCore/policies/RXGapTracker.h"

#include <algorithm>
#include <bit>
#include <cmath>

#include "ArdvexCore/policies/SequenceMath.h"

namespace ardvex {

namespace {

// Sequences 256 apart share a slot, so an occupied slot proves nothing until its stored sequence
// is compared. As 256 divides 2^32, neighbouring sequences keep neighbouring slots across the
// wrap.
constexpr size_t slotOf(uint32_t sequence) { return sequence % RXGapTracker::kWindow; }

bool isOccupied(const std::array<uint64_t, RXGapTracker::kWindow / 64>& bits, size_t slot) {
  return (bits[slot / 64] >> (slot % 64)) & 1u;
}

// Calls f(slot) for every occupied slot, in slot order.
template <typename F>
void forEachOccupied(const std::array<uint64_t, RXGapTracker::kWindow / 64>& bits, F&& f) {
  for (size_t word = 0; word < bits.size(); ++word) {
    // Works on a copy of the word and clears its lowest set bit each round: binary 1010 gives
    // slots 1 and 3. Slot order is not sequence order, which is why the callers sort.
    uint64_t w = bits[word];
    while (w != 0) {
      const auto bit = static_cast<size_t>(std::countr_zero(w));
      w &= w - 1;
      f(word * 64 + bit);
    }
  }
}

}  // namespace

RXGapTracker::RXGapTracker(size_t maxShards)
    : shards_(std::max<size_t>(maxShards, 1)), keys_(shards_.size()), inUse_(shards_.size(), 0) {
  freeList_.reserve(shards_.size());
  // Pushed in descending order, so the first shard taken from the back has index 0.
  for (size_t i = shards_.size(); i-- > 0;) freeList_.push_back(static_cast<int32_t>(i));
  // At most half full, so probe runs stay short.
  const size_t tableSize = std::bit_ceil(shards_.size() * 2);
  table_.assign(tableSize, kEmpty);
  // The table size is a power of two, so the mask replaces a modulo. For 3 shards the table has 8
  // entries and the mask is 7.
  tableMask_ = tableSize - 1;
}

// The offset fills the low 16 bits and the stream ID the bits above, so different keys give
// different inputs. Insertion, lookup and deletion all recompute this value, so it must depend on
// the key alone.
size_t RXGapTracker::homeIndex(ShardKey key) const {
  // Stream ID first, then channel offset, through a 64-bit finaliser
  // (splitmix64) so that neighbouring streams spread over the table.
  uint64_t x = (static_cast<uint64_t>(key.streamID) << 16) | key.channelOffset;
  x ^= x >> 30;
  x *= 0xbf58476d1ce4e5b9ull;
  x ^= x >> 27;
  x *= 0x94d049bb133111ebull;
  x ^= x >> 31;
  return static_cast<size_t>(x) & tableMask_;
}

// Returns the position in table_, not the shard index stored there; callers need the position for
// erasing. The probe ends because the table has more entries than shards, so an empty one always
// exists.
int32_t RXGapTracker::findLocked(ShardKey key) const {
  for (size_t i = homeIndex(key);; i = (i + 1) & tableMask_) {
    const int32_t index = table_[i];
    if (index == kEmpty) return kEmpty;
    if (keys_[static_cast<size_t>(index)] == key) return static_cast<int32_t>(i);
  }
}

void RXGapTracker::eraseFromTableLocked(size_t hole) {
  // Backward-shift deletion keeps every probe run unbroken without tombstones.
  table_[hole] = kEmpty;
  for (size_t i = (hole + 1) & tableMask_; table_[i] != kEmpty; i = (i + 1) & tableMask_) {
    const size_t home = homeIndex(keys_[static_cast<size_t>(table_[i])]);
    // Move the entry into the hole unless its home lies cyclically in (hole, i].
    const bool homeBetween = hole <= i ? (hole < home && home <= i) : (hole < home || home <= i);
    // With mask 7, hole 6 and i 0, an entry whose home is 7 stays, as a probe from 7 never crosses
    // the hole. One whose home is 6 moves, since the hole would end its search early; position 0
    // then becomes the hole.
    if (!homeBetween) {
      table_[hole] = table_[i];
      table_[i] = kEmpty;
      hole = i;
    }
  }
}

// The occupied bit is tested first because a slot keeps its old contents after removal.
const RXGapTracker::Slot* RXGapTracker::findMissingLocked(const Shard& shard, uint32_t sequence) const {
  const size_t slot = slotOf(sequence);
  if (!isOccupied(shard.occupied, slot) || shard.slots[slot].sequence != sequence) return nullptr;
  return &shard.slots[slot];
}

// The slot must be occupied, or the counts would drift. totalMissing_ is kept equal to the sum of
// missingCount over all shards.
void RXGapTracker::removeSlotLocked(Shard& shard, size_t slot) {
  shard.occupied[slot / 64] &= ~(uint64_t{1} << (slot % 64));
  --shard.missingCount;
  --totalMissing_;
}

void RXGapTracker::clearShardLocked(Shard& shard) {
  totalMissing_ -= shard.missingCount;
  shard.missingCount = 0;
  shard.occupied = {};
}

// Returns how many gaps this packet revealed, which can exceed what fits in newlyMissing. filled
// is written only when a late packet closes a remembered gap, so the caller should clear it
// beforehand.
size_t RXGapTracker::observe(uint32_t streamID, uint16_t channelOffset, uint32_t sequence, std::optional<double> now,
                             std::span<uint32_t> newlyMissing, std::optional<Missing>* filled) {
  const ShardKey key{streamID, channelOffset};
  std::lock_guard guard(lock_);

  const int32_t tableIndex = findLocked(key);
  if (tableIndex == kEmpty) {
    // The first packet starts the shard; nothing before it counts as missing.
    if (freeList_.empty()) {
      // With every shard in use, a packet for a new key is only counted; existing shards are not
      // evicted.
      ++untrackedPackets_;
      return 0;
    }
    const auto index = static_cast<size_t>(freeList_.back());
    freeList_.pop_back();
    keys_[index] = key;
    inUse_[index] = 1;
    Shard& shard = shards_[index];
    shard.lastDelivered = sequence;
    shard.missingCount = 0;
    shard.occupied = {};
    size_t i = homeIndex(key);
    while (table_[i] != kEmpty) i = (i + 1) & tableMask_;
    table_[i] = static_cast<int32_t>(index);
    return 0;
  }

  Shard& shard = shards_[static_cast<size_t>(table_[static_cast<size_t>(tableIndex)])];
  const uint32_t last = shard.lastDelivered;
  const uint32_t step = SequenceMath::distance(sequence, last);

  if (!SequenceMath::isAhead(sequence, last, SequenceMath::kHalfRangeAhead)) {
    // Late or duplicate: it fills its gap if it was one. No pruning here.
    const size_t slot = slotOf(sequence);
    // A second copy of the same packet finds no gap and changes nothing.
    if (const Slot* gap = findMissingLocked(shard, sequence)) {
      if (filled) {
        *filled = Missing{gap->hasFirstDetected ? std::optional<double>(gap->firstDetected) : std::nullopt,
                          gap->lastRequested, gap->attempts};
      }
      removeSlotLocked(shard, slot);
    }
    return 0;
  }

  if (step > kWindow) {
    // Too far to request anything: forget the old gaps, report none.
    clearShardLocked(shard);
    shard.lastDelivered = sequence;
    return 0;
  }

  // 1 <= step <= 256. Every remembered gap lies in [last - 256, last - 1];
  // those that fall out of the new window, [last - 256, sequence - 257], sit
  // in the slots of last ... sequence - 1, which is where the new gaps go.
  for (uint32_t q = last, i = 0; i < step; ++i, ++q) {
    const size_t slot = slotOf(q);
    // With last 1000 and sequence 1003, the slots of 1000 ... 1002 are visited and gaps 744 ...
    // 746 are dropped. Gap 747 is exactly 256 behind and stays.
    if (isOccupied(shard.occupied, slot) && SequenceMath::distance(sequence, shard.slots[slot].sequence) > kWindow) {
      removeSlotLocked(shard, slot);
    }
  }
  size_t revealed = 0;
  // The loop compares with != so that it also works across the wrap: from last 0xFFFFFFFE to
  // sequence 1 it visits 0xFFFFFFFF and 0. The next packet in order gives no rounds.
  for (uint32_t m = last + 1; m != sequence; ++m) {
    const size_t slot = slotOf(m);
    if (isOccupied(shard.occupied, slot)) {
      if (shard.slots[slot].sequence == m) continue;  // already missing: left untouched
      removeSlotLocked(shard, slot);
    }
    // Without a time the gap has no age, and dueSequences then skips the playout deadline for it.
    // The zero in lastRequested means never requested.
    shard.slots[slot] = Slot{m, now.has_value(), now.value_or(0), 0, 0};
    shard.occupied[slot / 64] |= uint64_t{1} << (slot % 64);
    ++shard.missingCount;
    ++totalMissing_;
    // A gap beyond the end of the span is still stored and counted; only its number is not handed
    // out.
    if (revealed < newlyMissing.size()) newlyMissing[revealed] = m;
    ++revealed;
  }
  // The packet itself is never missing; sequence - 256 shares its slot and stays.
  if (findMissingLocked(shard, sequence)) removeSlotLocked(shard, slotOf(sequence));
  shard.lastDelivered = sequence;
  return revealed;
}

// Changes nothing, so the same sequences come back on the next call unless markRequested was
// called or they arrived in between.
std::vector<uint32_t> RXGapTracker::dueSequences(uint32_t streamID, uint16_t channelOffset, int64_t maxAttempts,
                                                 uint32_t reorderWindow, double now, double retryInterval,
                                                 double playoutBudget, double rtt, double safetyMargin) const {
  std::array<uint32_t, kWindow> due;
  size_t dueCount = 0;
  {
    std::lock_guard guard(lock_);
    const int32_t tableIndex = findLocked({streamID, channelOffset});
    if (tableIndex == kEmpty) return {};
    const Shard& shard = shards_[static_cast<size_t>(table_[static_cast<size_t>(tableIndex)])];
    const uint32_t last = shard.lastDelivered;
    // An infinite budget turns the deadline off. With a budget of 0.2 s, a gap 0.16 s old has 0.04
    // s left and is skipped if rtt plus margin is 0.05 s.
    const bool deadlineApplies = std::isfinite(playoutBudget);
    forEachOccupied(shard.occupied, [&](size_t slot) {
      const Slot& x = shard.slots[slot];
      if (!(x.attempts < maxAttempts)) return;
      // A gap only a few sequences behind the newest packet may still be a
      // reordering rather than a loss.
      if (reorderWindow != 0 && SequenceMath::isAhead(last, x.sequence, SequenceMath::kHalfRangeAhead) &&
          SequenceMath::distance(last, x.sequence) < reorderWindow) {
        // With last 100 and a reorderWindow of 3, gaps 98 and 99 wait while 97 may be requested.
        return;
      }
      // A replay that could no longer arrive before playout is not worth asking for.
      if (x.hasFirstDetected && deadlineApplies && playoutBudget - (now - x.firstDetected) <= rtt + safetyMargin) {
        return;
      }
      // A gap never requested is due at once; the retry interval applies only from the second
      // request on.
      if (x.lastRequested == 0 || now - x.lastRequested >= retryInterval) due[dueCount++] = x.sequence;
    });
  }
  std::sort(due.begin(), due.begin() + static_cast<std::ptrdiff_t>(dueCount));
  return std::vector<uint32_t>(due.begin(), due.begin() + static_cast<std::ptrdiff_t>(dueCount));
}

void RXGapTracker::markRequested(uint32_t streamID, uint16_t channelOffset, std::span<const uint32_t> sequences,
                                 double now) {
  if (sequences.empty()) return;
  std::lock_guard guard(lock_);
  const int32_t tableIndex = findLocked({streamID, channelOffset});
  if (tableIndex == kEmpty) return;
  Shard& shard = shards_[static_cast<size_t>(table_[static_cast<size_t>(tableIndex)])];
  for (uint32_t sequence : sequences) {
    // The lock is free between dueSequences and this call, so a sequence may have arrived or left
    // the window meanwhile; it is skipped.
    if (!findMissingLocked(shard, sequence)) continue;
    Slot& x = shard.slots[slotOf(sequence)];
    x.lastRequested = now;
    x.attempts += 1;
  }
}

std::vector<uint16_t> RXGapTracker::channelOffsets(uint32_t streamID) const {
  std::vector<uint16_t> offsets;
  // One stream may own every shard, so this capacity is always enough.
  offsets.reserve(keys_.size());  // before the lock: no allocation while holding it
  {
    std::lock_guard guard(lock_);
    for (size_t i = 0; i < keys_.size(); ++i) {
      // A freed shard keeps its old key, so inUse_ must be checked before the key is believed.
      if (inUse_[i] && keys_[i].streamID == streamID) offsets.push_back(keys_[i].channelOffset);
    }
  }
  std::sort(offsets.begin(), offsets.end());
  return offsets;
}

void RXGapTracker::removeShard(uint32_t streamID, uint16_t channelOffset) {
  std::lock_guard guard(lock_);
  const int32_t tableIndex = findLocked({streamID, channelOffset});
  if (tableIndex == kEmpty) return;
  // Read before the erase, which may shift another entry into this table position.
  const auto index = static_cast<size_t>(table_[static_cast<size_t>(tableIndex)]);
  eraseFromTableLocked(static_cast<size_t>(tableIndex));
  clearShardLocked(shards_[index]);
  inUse_[index] = 0;
  freeList_.push_back(static_cast<int32_t>(index));  // within the reserved capacity
}

// Frees one shard per lock hold, so other threads get a turn between shards and may see the stream
// partly removed. A shard created for the stream meanwhile can be removed too.
void RXGapTracker::removeStream(uint32_t streamID) {
  for (;;) {
    std::lock_guard guard(lock_);
    size_t index = keys_.size();
    for (size_t i = 0; i < keys_.size(); ++i) {
      if (inUse_[i] && keys_[i].streamID == streamID) {
        index = i;
        break;
      }
    }
    if (index == keys_.size()) return;
    const int32_t tableIndex = findLocked(keys_[index]);
    if (tableIndex != kEmpty) eraseFromTableLocked(static_cast<size_t>(tableIndex));
    clearShardLocked(shards_[index]);
    inUse_[index] = 0;
    freeList_.push_back(static_cast<int32_t>(index));
  }
}

// Returns every shard to the pool in the constructor's order. The count of untracked packets is
// kept.
void RXGapTracker::reset() {
  std::lock_guard guard(lock_);
  std::fill(table_.begin(), table_.end(), kEmpty);
  freeList_.clear();
  for (size_t i = shards_.size(); i-- > 0;) {
    if (inUse_[i]) clearShardLocked(shards_[i]);
    inUse_[i] = 0;
    freeList_.push_back(static_cast<int32_t>(i));
  }
}

size_t RXGapTracker::missingCount() const {
  std::lock_guard guard(lock_);
  return totalMissing_;
}

std::optional<uint32_t> RXGapTracker::lastDeliveredSequence(uint32_t streamID, uint16_t channelOffset) const {
  std::lock_guard guard(lock_);
  const int32_t tableIndex = findLocked({streamID, channelOffset});
  if (tableIndex == kEmpty) return std::nullopt;
  return shards_[static_cast<size_t>(table_[static_cast<size_t>(tableIndex)])].lastDelivered;
}

// Copies the record out, so the result stays valid after the lock is released and the slot is
// reused.
std::optional<RXGapTracker::Missing> RXGapTracker::missing(uint32_t streamID, uint16_t channelOffset,
                                                           uint32_t sequence) const {
  std::lock_guard guard(lock_);
  const int32_t tableIndex = findLocked({streamID, channelOffset});
  if (tableIndex == kEmpty) return std::nullopt;
  const Slot* x = findMissingLocked(shards_[static_cast<size_t>(table_[static_cast<size_t>(tableIndex)])], sequence);
  if (!x) return std::nullopt;
  Missing m;
  if (x->hasFirstDetected) m.firstDetected = x->firstDetected;
  m.lastRequested = x->lastRequested;
  m.attempts = x->attempts;
  return m;
}

std::vector<uint32_t> RXGapTracker::missingSequences(uint32_t streamID, uint16_t channelOffset) const {
  std::array<uint32_t, kWindow> found;
  size_t count = 0;
  uint32_t last = 0;
  {
    std::lock_guard guard(lock_);
    const int32_t tableIndex = findLocked({streamID, channelOffset});
    if (tableIndex == kEmpty) return {};
    const Shard& shard = shards_[static_cast<size_t>(table_[static_cast<size_t>(tableIndex)])];
    last = shard.lastDelivered;
    forEachOccupied(shard.occupied, [&](size_t slot) { found[count++] = shard.slots[slot].sequence; });
  }
  // Furthest behind the newest sequence first, across the wrap.
  std::sort(found.begin(), found.begin() + static_cast<std::ptrdiff_t>(count), [last](uint32_t a, uint32_t b) {
    // Distance from the newest sequence keeps the order right at the wrap: with last 2, the gap
    // 0xFFFFFFFF comes before 1.
    return SequenceMath::distance(last, a) > SequenceMath::distance(last, b);
  });
  return std::vector<uint32_t>(found.begin(), found.begin() + static_cast<std::ptrdiff_t>(count));
}

uint64_t RXGapTracker::untrackedPacketCount() const {
  std::lock_guard guard(lock_);
  return untrackedPackets_;
}

}  // namespace ardvex
