/*
 * Keeps the registered listeners and delivers change notices through their queues. Each listener's
 * block lives in a slot shared between its entry and the closures posted for it, so marking the
 * slot stops closures that are still waiting. One mutex guards both lists, and each slot has its
 * own for the mark.
 */
#include "platform/audio/AudioPropertyListeners.h"

#include <algorithm>
#include <atomic>
#include <utility>

namespace ardvex::audio {
namespace {

// Shared by all instances and started at 1, because 0 is the ID none.
std::atomic<uint64_t> gNextListenerID{1};

}  // namespace

AudioPropertyListenerID AudioPropertyListeners::add(uint32_t object, const AudioPropertyAddress& address,
                                                    platform::DispatchQueue& queue,
                                                    AudioPropertyListenerBlock block) {
  auto slot = std::make_shared<Slot>();
  slot->block = std::move(block);
  // Relaxed order is enough: the atomic increment alone makes IDs unique, and no other data is
  // published through the counter.
  const auto id = static_cast<AudioPropertyListenerID>(gNextListenerID.fetch_add(1, std::memory_order_relaxed));
  std::lock_guard lock(mutex_);
  entries_.push_back({object, address, &queue, id, std::move(slot)});
  return id;
}

void AudioPropertyListeners::retire(Slot& slot) {
  std::lock_guard lock(slot.mutex);
  slot.removed = true;
}

bool AudioPropertyListeners::remove(uint32_t object, const AudioPropertyAddress& address,
                                    AudioPropertyListenerID id) {
  std::shared_ptr<Slot> removed;
  {
    std::lock_guard lock(mutex_);
    const auto matches = [&](const Entry& entry) {
      return entry.id == id && entry.object == object && entry.address == address;
    };
    for (std::vector<Entry>* list : {&entries_, &detached_}) {
      const auto found = std::find_if(list->begin(), list->end(), matches);
      if (found == list->end()) continue;
      // Moved out so that the slot outlives the erase and is marked after mutex_ is released.
      removed = std::move(found->slot);
      list->erase(found);
      break;
    }
  }
  if (!removed) return false;
  retire(*removed);
  return true;
}

void AudioPropertyListeners::removeObject(uint32_t object) {
  // Under this lock a detached slot whose count is 1 cannot gain a holder, as notify copies slots
  // only from entries_.
  std::lock_guard lock(mutex_);
  // Entries no posted closure holds any more can go for good.
  std::erase_if(detached_, [](const Entry& entry) { return entry.slot.use_count() == 1; });
  for (auto it = entries_.begin(); it != entries_.end();) {
    if (it->object == object) {
      detached_.push_back(std::move(*it));
      it = entries_.erase(it);
    } else {
      ++it;
    }
  }
}

void AudioPropertyListeners::notify(uint32_t object, const AudioPropertyAddress& address) {
  // Posting under the lock is what lets remove promise that a queue is
  // never posted to after it returns.
  std::lock_guard lock(mutex_);
  for (const Entry& entry : entries_) {
    if (entry.object != object || !(entry.address == address)) continue;
    // The address is captured by value because the caller's reference may be gone when the closure
    // runs.
    entry.queue->async([slot = entry.slot, address] {
      {
        // Released before the block runs, so a block that removes its own listener does not
        // deadlock in retire.
        std::lock_guard slotLock(slot->mutex);
        if (slot->removed) return;
      }
      slot->block(1, &address);
    });
  }
}

}  // namespace ardvex::audio
