#pragma once

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <utility>
#include <vector>

#include "ArdvexCore/native/RealtimeMutex.h"

namespace ardvex::app {

// What the per-stream coalescers share: one slot per accepted stream, made on
// the GUI thread before the filter that accepts the stream is published, so
// the recording thread never allocates; a pending buffer and a spare one,
// both with room for every slot, swapped by the drain.
//
// `Policy` gives the per-stream `State` that lasts across drains, the pending
// `Entry`, and two static functions called under the lock:
//   bool accept(State&, const Entry& incoming)   — record it at all?
//   void merge(Entry& pending, const Entry& incoming)
//
// Lock: one RealtimeMutex. record() only tries it, and a record that finds
// it held is skipped and counted; the drain holds it to swap the buffers;
// setStreams() holds it to move slot pointers and pending entries.
template <class Policy>
class StreamCoalescer {
 public:
  using Entry = typename Policy::Entry;
  using State = typename Policy::State;

  // GUI thread: slots for exactly `streamIDs`; the slots (and pending
  // entries) of other streams go.
  void setStreams(std::span<const uint32_t> streamIDs) {
    std::vector<uint32_t> ids(streamIDs.begin(), streamIDs.end());
    std::sort(ids.begin(), ids.end());
    ids.erase(std::unique(ids.begin(), ids.end()), ids.end());

    // Only this thread changes the slot table, so it may read it unlocked.
    std::vector<std::unique_ptr<Slot>> next(ids.size());
    std::vector<size_t> kept(ids.size(), SIZE_MAX);  // index into slots_
    for (size_t i = 0; i < ids.size(); ++i) {
      auto it = lowerBound(ids[i]);
      if (it != slots_.end() && (*it)->streamID == ids[i]) {
        kept[i] = static_cast<size_t>(it - slots_.begin());
      } else {
        next[i] = std::make_unique<Slot>(ids[i]);
      }
    }
    std::vector<Entry> nextPending;
    std::vector<Entry> nextSpare;
    nextPending.reserve(ids.size());
    nextSpare.reserve(ids.size());
    std::vector<std::unique_ptr<Slot>> old;
    {
      std::lock_guard lock(mutex_);
      for (size_t i = 0; i < ids.size(); ++i) {
        if (kept[i] != SIZE_MAX) next[i] = std::move(slots_[kept[i]]);
      }
      for (auto& slot : next) {
        if (slot->generation != generation_) continue;
        nextPending.push_back(pending_[slot->index]);
        slot->index = static_cast<uint32_t>(nextPending.size() - 1);
      }
      old = std::exchange(slots_, std::move(next));
      pending_.swap(nextPending);
      spare_.swap(nextSpare);
    }
    // Dropped slots and the old buffers are freed here, outside the lock.
  }

  // The recording thread: never allocates, never waits.
  void record(uint32_t streamID, const Entry& incoming) {
    if (!mutex_.tryLock()) {
      skippedWhileLocked_.fetch_add(1, std::memory_order_relaxed);
      return;
    }
    Slot* slot = find(streamID);
    if (!slot) {
      mutex_.unlock();
      withoutSlot_.fetch_add(1, std::memory_order_relaxed);
      return;
    }
    if (Policy::accept(slot->state, incoming)) {
      if (slot->generation == generation_) {
        Policy::merge(pending_[slot->index], incoming);
      } else if (pending_.size() < pending_.capacity()) {
        pending_.push_back(incoming);
        slot->generation = generation_;
        slot->index = static_cast<uint32_t>(pending_.size() - 1);
      }
    }
    mutex_.unlock();
  }

  // GUI thread: the entries recorded since the last drain, one per stream,
  // valid until the next drain or setStreams.
  std::span<const Entry> drain() {
    spare_.clear();
    {
      std::lock_guard lock(mutex_);
      pending_.swap(spare_);
      ++generation_;
    }
    return spare_;
  }

  uint64_t skippedWhileLocked() const { return skippedWhileLocked_.load(std::memory_order_relaxed); }
  uint64_t droppedWithoutSlot() const { return withoutSlot_.load(std::memory_order_relaxed); }
  // GUI thread (the table changes only there).
  size_t slotCount() const { return slots_.size(); }

 protected:
  struct Slot {
    explicit Slot(uint32_t id) : streamID(id) {}
    uint32_t streamID;
    State state{};
    uint64_t generation = 0;  // the drain period of its pending entry
    uint32_t index = 0;       // into pending_ while generation is current
  };

  auto lowerBound(uint32_t streamID) const {
    return std::lower_bound(slots_.begin(), slots_.end(), streamID,
                            [](const auto& slot, uint32_t id) { return slot->streamID < id; });
  }
  Slot* find(uint32_t streamID) const {
    auto it = lowerBound(streamID);
    return it != slots_.end() && (*it)->streamID == streamID ? it->get() : nullptr;
  }

  native::RealtimeMutex mutex_;
  std::vector<std::unique_ptr<Slot>> slots_;  // sorted by stream ID
  std::vector<Entry> pending_;
  std::vector<Entry> spare_;
  uint64_t generation_ = 1;
  std::atomic<uint64_t> skippedWhileLocked_{0};
  std::atomic<uint64_t> withoutSlot_{0};
};

}  // namespace ardvex::app
