#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "ArdvexCore/wire/DatagramBuffer.h"

namespace ardvex::transport {

// Preallocated receive buffers. The receive thread reads each datagram
// straight into a slot and wraps it, without copying, in a
// wire::DatagramBuffer; when the last reference to that buffer goes (maybe
// on another thread, maybe after a decoded packet kept a view of its bytes)
// the slot comes back here. The most recently returned slot is handed out
// first, so a steady stream of datagrams keeps reusing warm memory.
//
// A slot that is still referenced when the pool is destroyed stays valid:
// the pool's storage is freed only once its last slot has come back. (A pool
// that freed every slot with itself would leave a packet the engine still
// holds pointing into freed memory.)
//
// acquire, release and makeTemporary may be called on any thread; the pool's
// lock is held only to pop or push slot addresses (one, or a batch's worth
// for acquireMany and releaseMany: no system call, no allocation) and is
// never taken with another lock of the transport. The slot returned last
// waits outside the list in one atomic word, where the next acquire takes
// it without the lock. The pool itself is destroyed by its owner.
class RecvBufferPool final {
 public:
  // slotCount separate allocations of slotCapacity bytes each, all free. A
  // negative slotCount is a programming error (asserted; treated as 0).
  RecvBufferPool(int slotCount, size_t slotCapacity);
  ~RecvBufferPool();

  RecvBufferPool(const RecvBufferPool&) = delete;
  RecvBufferPool& operator=(const RecvBufferPool&) = delete;

  size_t slotCapacity() const { return slotCapacity_; }
  size_t slotCount() const;
  size_t availableCount() const;

  // A free slot, or nullptr when every slot is out. Never allocates. Wrap it
  // with wire::DatagramBuffer::adopt (it returns here when the last reference
  // goes) or hand it back unwrapped with release.
  wire::DatagramStorage* acquire();

  // Up to out.size() free slots into `out`, in the order that as many
  // acquire calls would hand them out, under one lock: the receive thread
  // fills a whole read's places at once (32 lock round trips per wake-up
  // otherwise). Returns how many; never allocates.
  size_t acquireMany(std::span<wire::DatagramStorage*> out);

  // Gives back a storage that acquire or makeTemporary handed out and that
  // was never wrapped: a slot returns to the free list, a temporary is
  // freed. Each storage is given back exactly once (not checked).
  static void release(wire::DatagramStorage* storage);

  // release for each non-null storage, with one lock for the slots of one
  // pool rather than one per slot (a temporary, or a slot of another pool,
  // goes back on its own). Sets every entry to nullptr.
  static void releaseMany(std::span<wire::DatagramStorage*> storages);

  // One heap storage of slotCapacity bytes for when the pool is exhausted:
  // freed, not pooled, when its last reference goes. Allocates.
  wire::DatagramStorage* makeTemporary() const;

  // Whether `storage` is one of this pool's slots (not a temporary).
  bool owns(const wire::DatagramStorage* storage) const;

 private:
  class Slot;
  struct Shared;

  const size_t slotCapacity_;
  Shared* shared_;
};

}  // namespace ardvex::transport
