/*
 * Swaps filter snapshots under lock-free readers by means of hazard slots. A reader pins a
 * snapshot in a slot; publishing swaps the pointer, retires the previous snapshot and frees the
 * retired ones no slot names.
 */
#include "ArdvexApp/state/AudioFilterPublisher.h"

#include <algorithm>

namespace ardvex::app {

AudioFilterPublisher::AudioFilterPublisher() : pointer_(&AudioFilterSnapshot::empty()) {
  for (auto& slot : slots_) slot.store(nullptr);
}

AudioFilterPublisher::~AudioFilterPublisher() { pointer_.store(&AudioFilterSnapshot::empty()); }

AudioFilterPublisher::Reader AudioFilterPublisher::current() {
  for (;;) {
    const AudioFilterSnapshot* snapshot = pointer_.load(std::memory_order_seq_cst);
    for (auto& slot : slots_) {
      const AudioFilterSnapshot* expected = nullptr;
      if (!slot.compare_exchange_strong(expected, snapshot, std::memory_order_seq_cst)) continue;
      // Claimed. The snapshot may have been replaced (and scanned for) before
      // the claim became visible: agree with the pointer before reading.
      for (;;) {
        const AudioFilterSnapshot* now = pointer_.load(std::memory_order_seq_cst);
        if (now == snapshot) return Reader(&slot, snapshot);
        snapshot = now;
        slot.store(snapshot, std::memory_order_seq_cst);
      }
    }
  }
}

bool AudioFilterPublisher::heldByReader(const AudioFilterSnapshot* snapshot) const {
  return std::any_of(slots_.begin(), slots_.end(),
                     [snapshot](const auto& slot) { return slot.load(std::memory_order_seq_cst) == snapshot; });
}

void AudioFilterPublisher::publish(std::unique_ptr<const AudioFilterSnapshot> snapshot) {
  const AudioFilterSnapshot* next = snapshot ? snapshot.get() : &AudioFilterSnapshot::empty();
  // The pointer changes before reclaim() scans the slots: a reader whose claim the scan misses
  // re-loads the pointer, finds it changed and moves on without reading the freed snapshot.
  pointer_.exchange(next, std::memory_order_seq_cst);
  // owned_ is null while the static empty snapshot is current, so that one is never retired or
  // deleted.
  if (owned_) retired_.push_back(std::move(owned_));
  owned_ = std::move(snapshot);
  reclaim();
}

void AudioFilterPublisher::reclaim() {
  std::erase_if(retired_, [this](const auto& snapshot) { return !heldByReader(snapshot.get()); });
}

// Ignores the slots, so a Reader still holding a retired snapshot would dangle; the current one
// stays in owned_.
void AudioFilterPublisher::releaseRetired() { retired_.clear(); }

}  // namespace ardvex::app
