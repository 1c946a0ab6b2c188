#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <vector>

#include "ArdvexCore/engine/EngineLock.h"

namespace ardvex::engine {

class SendBufferPool;

// The storage of one outgoing datagram: a header, then the bytes. Lives in a
// pool slot, or on the heap when the pool had none to give.
struct SendBufferSlot {
  std::atomic<uint32_t> references{0};
  size_t size = 0;
  size_t capacity = 0;
  SendBufferPool* pool = nullptr;  // null: a heap fallback, deleted on release

  uint8_t* bytes() noexcept { return reinterpret_cast<uint8_t*>(this + 1); }
  const uint8_t* bytes() const noexcept { return reinterpret_cast<const uint8_t*>(this + 1); }
};

// A finished datagram waiting to be sent: a counted handle to its slot. The
// last handle to go gives the slot back to its pool. Handles are moved, not
// copied, through the engine's send queues; share() makes a second handle to
// the same bytes (an Opus session of 2.5 ms queues each datagram twice), so
// a datagram never takes a second slot. No std::function and no control
// block: handing one on allocates nothing.
class PreparedDatagram {
 public:
  PreparedDatagram() = default;
  PreparedDatagram(PreparedDatagram&& other) noexcept : slot_(other.slot_) { other.slot_ = nullptr; }
  PreparedDatagram& operator=(PreparedDatagram&& other) noexcept;
  PreparedDatagram(const PreparedDatagram&) = delete;
  PreparedDatagram& operator=(const PreparedDatagram&) = delete;
  ~PreparedDatagram() { reset(); }

  explicit operator bool() const noexcept { return slot_ != nullptr; }
  std::span<const uint8_t> bytes() const noexcept {
    return slot_ ? std::span<const uint8_t>(slot_->bytes(), slot_->size) : std::span<const uint8_t>();
  }
  size_t size() const noexcept { return slot_ ? slot_->size : 0; }
  // True when the bytes live in a pool slot rather than a heap fallback.
  bool isPooled() const noexcept { return slot_ && slot_->pool; }

  // The bytes, to be written by the one holder of a datagram made with
  // SendBufferPool::makeUnfilled before it is handed on.
  std::span<uint8_t> writableBytes() noexcept {
    return slot_ ? std::span<uint8_t>(slot_->bytes(), slot_->size) : std::span<uint8_t>();
  }

  // A second handle to the same bytes.
  PreparedDatagram share() const noexcept;
  // Drops this handle (the slot goes back once no handle is left).
  void reset() noexcept;

 private:
  friend class SendBufferPool;
  explicit PreparedDatagram(SendBufferSlot* slot) noexcept : slot_(slot) {}

  SendBufferSlot* slot_ = nullptr;
};

// Fixed-size byte slots for outgoing datagrams, allocated before the
// realtime threads need them: at construction, and by reserve() on a control
// thread when sessions that send more are installed. The PCM packetiser
// builds each datagram in its slot, the Opus one copies it in once; when
// every slot is in use (the send
// queue held past what the sessions were sized for) or a datagram is larger
// than a slot, the bytes go to a heap fallback instead, which allocates on
// the calling thread: that is counted, and the diagnostics report the count.
//
// Slots are separate allocations that never move and are never freed before
// the pool, so handles stay valid across a reserve(); the pool never
// shrinks.
//
// Threads: makeDatagram on the outbound thread (and, for replays, on the
// transport's receive thread); a handle may be dropped on any thread;
// reserve on control threads. The free list is guarded by the pool's own
// short lock; reserve allocates outside it and only swaps lists under it.
class SendBufferPool {
 public:
  SendBufferPool(int64_t count, int64_t slotCapacity);
  // Frees every slot, given back or not; no handle may outlive the pool.
  ~SendBufferPool();
  SendBufferPool(const SendBufferPool&) = delete;
  SendBufferPool& operator=(const SendBufferPool&) = delete;

  // A datagram holding a copy of `bytes`, in a free slot when one fits.
  PreparedDatagram makeDatagram(std::span<const uint8_t> bytes);
  // A datagram of `size` bytes for its maker to write (writableBytes)
  // before handing it on, so that a packetiser builds it in place rather
  // than copying a finished one; the bytes hold whatever the slot held.
  PreparedDatagram makeUnfilled(size_t size);

  // Grows the pool to `count` slots (never shrinks). Allocates; called on
  // control threads only, never on a realtime one.
  void reserve(int64_t count);

  int64_t slotCapacity() const noexcept { return slotCapacity_; }
  int64_t slotCount() const noexcept { return slotCount_.load(std::memory_order_relaxed); }
  // Free slots at the moment of the call (under the pool's lock); another
  // thread may take or give back slots right after.
  int64_t availableCount() const;
  // Datagrams that had to take heap storage since construction.
  uint64_t fallbackAllocationCount() const noexcept { return fallbackAllocations_.load(std::memory_order_relaxed); }

 private:
  friend class PreparedDatagram;
  void release(SendBufferSlot* slot) noexcept;

  const int64_t slotCapacity_;
  std::mutex growthLock_;  // serialises reserve(); never taken with lock_ held
  mutable EngineMutex lock_;
  // Both reserved for every slot, so a release never allocates.
  std::vector<SendBufferSlot*> available_;
  std::vector<SendBufferSlot*> allocatedSlots_;  // changed only under both locks
  std::atomic<int64_t> slotCount_{0};
  std::atomic<uint64_t> fallbackAllocations_{0};
};

}  // namespace ardvex::engine
