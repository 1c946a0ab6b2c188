#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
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

  // A second handle to the same bytes.
  PreparedDatagram share() const noexcept;
  // Drops this handle (the slot goes back once no handle is left).
  void reset() noexcept;

 private:
  friend class SendBufferPool;
  explicit PreparedDatagram(SendBufferSlot* slot) noexcept : slot_(slot) {}

  SendBufferSlot* slot_ = nullptr;
};

// Fixed-size byte slots for outgoing datagrams, all allocated at
// construction. The packetisers copy each datagram into a slot once; when
// every slot is in use (several large sessions queued at once) or a datagram
// is larger than a slot, the bytes go to a heap fallback instead, which
// allocates on the calling thread: that is counted, and the diagnostics
// report the count.
//
// Threads: makeDatagram on the outbound thread; a handle may be dropped on
// any thread. The free list is guarded by the pool's own short lock.
class SendBufferPool {
 public:
  SendBufferPool(int64_t count, int64_t slotCapacity);
  // Frees every slot, given back or not; no handle may outlive the pool.
  ~SendBufferPool();
  SendBufferPool(const SendBufferPool&) = delete;
  SendBufferPool& operator=(const SendBufferPool&) = delete;

  // A datagram holding a copy of `bytes`, in a free slot when one fits.
  PreparedDatagram makeDatagram(std::span<const uint8_t> bytes);

  int64_t slotCapacity() const noexcept { return slotCapacity_; }
  int64_t slotCount() const noexcept { return static_cast<int64_t>(allocatedSlots_.size()); }
  int64_t availableCount() const;
  // Datagrams that had to take heap storage since construction.
  uint64_t fallbackAllocationCount() const noexcept { return fallbackAllocations_.load(std::memory_order_relaxed); }

 private:
  friend class PreparedDatagram;
  void release(SendBufferSlot* slot) noexcept;

  const int64_t slotCapacity_;
  mutable EngineMutex lock_;
  std::vector<SendBufferSlot*> available_;
  std::vector<SendBufferSlot*> allocatedSlots_;
  std::atomic<uint64_t> fallbackAllocations_{0};
};

}  // namespace ardvex::engine
