#pragma once

#include <atomic>
#include <cstdint>
#include <vector>

#include "ArdvexCore/native/RTFloatAudioBlock.h"
#include "ArdvexCore/native/ZeroPageStorage.h"

namespace ardvex::native {

// A fixed circle of preallocated blocks between exactly one producer thread
// and one consumer thread, without locks or allocation. One slot always
// stays empty, so a ring of `capacity` slots holds at most capacity - 1
// blocks: equal indices mean empty, (writeIndex + 1) mod capacity ==
// readIndex means full.
//
// Index discipline:
//   producer: block = tryBeginWrite(); if null the ring is full (count the
//             overflow); else reset the block (invalidate or clearFrames),
//             fill it, set frameCount, then commitWrite().
//   consumer: block = tryFront(); if null the ring is empty; else read it,
//             then popFront(). popFront() on an unread block skips it.
// A block belongs to the producer from tryBeginWrite() until commitWrite()
// and to the consumer from then until popFront() passes it.
class RTFloatAudioRing final {
 public:
  // Makes max(capacity, 2) blocks of channelCount x capacityFrames, in one
  // storage of zero pages: a slot costs memory once a block has been
  // written into it (a ring whose producer fills one slot in place and never
  // commits, as the receive playout does, holds one block's worth).
  RTFloatAudioRing(int64_t capacity, int64_t channelCount, int64_t capacityFrames);

  RTFloatAudioRing(const RTFloatAudioRing&) = delete;
  RTFloatAudioRing& operator=(const RTFloatAudioRing&) = delete;

  int64_t capacity() const noexcept { return capacity_; }
  RTFloatAudioBlock& block(int64_t slot) noexcept { return blocks_[static_cast<size_t>(slot)]; }

  // Called on the producer thread. The block in the slot that the producer
  // fills next, or nullptr when the ring is full.
  RTFloatAudioBlock* tryBeginWrite() noexcept;
  // Called on the producer thread after a successful tryBeginWrite():
  // publishes the filled block (release).
  void commitWrite() noexcept;

  // Called on the consumer thread. The oldest filled block, or nullptr when
  // the ring is empty.
  RTFloatAudioBlock* tryFront() noexcept;
  // Called on the consumer thread on a non-empty ring: releases the oldest
  // block (read or skipped) back to the producer.
  void popFront() noexcept;

  // Number of filled blocks. Exact on the consumer thread, a momentary view
  // elsewhere.
  int64_t readableCount() const noexcept;

  // Up to maxCount filled blocks, oldest first, without consuming them; the
  // pointers stay valid until the consumer pops past them. Builds a list, so
  // it may allocate. Called on the consumer thread.
  std::vector<RTFloatAudioBlock*> peekBlocks(int64_t maxCount);

  // Empties the ring: both indices 0, every block invalidated (samples kept).
  // Only while neither the producer nor the consumer runs (an owner's stop).
  void reset() noexcept;

  // The ring's storage in memory now (a system call: control threads and
  // tests).
  size_t residentBytes() const { return storage_.residentPages() * ZeroPageStorage::pageBytes(); }

  int64_t writeIndex() const noexcept { return writeIndex_.load(std::memory_order_acquire); }
  int64_t readIndex() const noexcept { return readIndex_.load(std::memory_order_acquire); }

 private:
  int64_t capacity_;
  ZeroPageStorage storage_;
  std::vector<RTFloatAudioBlock> blocks_;
  // Each index has one writer: the producer stores writeIndex_, the consumer
  // readIndex_. Both stay in 0 ... capacity - 1.
  std::atomic<int64_t> writeIndex_{0};
  std::atomic<int64_t> readIndex_{0};
};

}  // namespace ardvex::native
