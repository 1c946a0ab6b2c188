#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <memory>
#include <vector>

#include "ArdvexApp/state/AudioFilterSnapshot.h"

namespace ardvex::app {

// Hands the receive thread the current AudioFilterSnapshot without a lock
// and without a reference count (whose atomic traffic and last-release free
// would land on the receive thread).
//
// A reader claims one of kReaderSlots hazard slots by compare-exchanging it
// from empty to the pointer it loaded, re-loads the pointer until slot and
// pointer agree, reads, and empties the slot (all seq_cst). The GUI thread
// exchanges the pointer in publish(), retires the old snapshot, and frees
// retired snapshots no slot holds at each publish and reclaim(); the rest
// go in releaseRetired() once no reader can run (after the transport
// stopped) and in the destructor.
//
// At most kReaderSlots threads may read at the same moment (the receive
// thread and its helpers); a reader finding every slot taken tries again,
// it never blocks on a lock.
class AudioFilterPublisher {
 public:
  static constexpr size_t kReaderSlots = 4;

  AudioFilterPublisher();
  ~AudioFilterPublisher();
  AudioFilterPublisher(const AudioFilterPublisher&) = delete;
  AudioFilterPublisher& operator=(const AudioFilterPublisher&) = delete;

  // A claimed snapshot; the slot is emptied when it goes.
  class Reader {
   public:
    Reader(Reader&& other) noexcept : slot_(other.slot_), snapshot_(other.snapshot_) { other.slot_ = nullptr; }
    Reader(const Reader&) = delete;
    Reader& operator=(const Reader&) = delete;
    Reader& operator=(Reader&&) = delete;
    ~Reader() {
      if (slot_) slot_->store(nullptr, std::memory_order_seq_cst);
    }
    const AudioFilterSnapshot& operator*() const { return *snapshot_; }
    const AudioFilterSnapshot* operator->() const { return snapshot_; }

   private:
    friend class AudioFilterPublisher;
    Reader(std::atomic<const AudioFilterSnapshot*>* slot, const AudioFilterSnapshot* snapshot)
        : slot_(slot), snapshot_(snapshot) {}
    std::atomic<const AudioFilterSnapshot*>* slot_;
    const AudioFilterSnapshot* snapshot_;
  };

  // Any thread; never allocates, never takes a lock.
  Reader current();

  // GUI thread.
  void publish(std::unique_ptr<const AudioFilterSnapshot> snapshot);
  void reclaim();
  // GUI thread, once no reader can run any more.
  void releaseRetired();
  size_t retiredCount() const { return retired_.size(); }

 private:
  bool heldByReader(const AudioFilterSnapshot* snapshot) const;

  std::atomic<const AudioFilterSnapshot*> pointer_;
  std::array<std::atomic<const AudioFilterSnapshot*>, kReaderSlots> slots_{};
  // GUI thread only.
  std::unique_ptr<const AudioFilterSnapshot> owned_;
  std::vector<std::unique_ptr<const AudioFilterSnapshot>> retired_;
};

}  // namespace ardvex::app
