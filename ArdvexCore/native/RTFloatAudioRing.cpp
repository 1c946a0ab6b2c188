/*
 * Hands audio blocks from one producer thread to one consumer thread by moving two atomic indices
 * around a fixed array. In the write and pop calls each side loads its own index relaxed, as it
 * alone stores it, and the other side's with acquire. That acquire pairs with the release store in
 * commitWrite() or popFront(), so a block's contents are visible before the index that hands it
 * over. The samples stay in place in one storage owned by the ring.
 */
#include "ArdvexCore/native/RTFloatAudioRing.h"

#include <algorithm>
#include <cassert>

namespace ardvex::native {

RTFloatAudioRing::RTFloatAudioRing(int64_t capacity, int64_t channelCount, int64_t capacityFrames)
    : capacity_(std::max<int64_t>(capacity, 2)) {
  const int64_t stride = RTFloatAudioBlock::storageBytes(channelCount, capacityFrames);
  storage_ = ZeroPageStorage(static_cast<size_t>(stride * capacity_));
  // Nothing is added to blocks_ after construction, so the pointers handed out later stay valid.
  blocks_.reserve(static_cast<size_t>(capacity_));
  for (int64_t i = 0; i < capacity_; ++i) {
    blocks_.push_back(RTFloatAudioBlock(channelCount, capacityFrames, storage_.as<std::byte>() + i * stride));
  }
}

RTFloatAudioBlock* RTFloatAudioRing::tryBeginWrite() noexcept {
  const int64_t w = writeIndex_.load(std::memory_order_relaxed);
  // With capacity 4 and w = 3, next wraps to 0; if the read index is 0, three blocks are waiting
  // and the ring is full.
  const int64_t next = (w + 1) % capacity_;
  if (next == readIndex_.load(std::memory_order_acquire)) return nullptr;
  return &blocks_[static_cast<size_t>(w)];
}

void RTFloatAudioRing::commitWrite() noexcept {
  const int64_t w = writeIndex_.load(std::memory_order_relaxed);
  // Publishing into a full ring would make it look empty. Relaxed: the check
  // must not add ordering that a release build lacks.
  assert((w + 1) % capacity_ != readIndex_.load(std::memory_order_relaxed) && "commitWrite on a full ring");
  writeIndex_.store((w + 1) % capacity_, std::memory_order_release);
}

RTFloatAudioBlock* RTFloatAudioRing::tryFront() noexcept {
  const int64_t r = readIndex_.load(std::memory_order_relaxed);
  if (r == writeIndex_.load(std::memory_order_acquire)) return nullptr;
  return &blocks_[static_cast<size_t>(r)];
}

void RTFloatAudioRing::popFront() noexcept {
  const int64_t r = readIndex_.load(std::memory_order_relaxed);
  // Passing the write index would hand the producer's slot to the consumer.
  assert(r != writeIndex_.load(std::memory_order_relaxed) && "popFront on an empty ring");
  // Release keeps the consumer's reads of the block ahead of the moment the producer can see the
  // slot as free.
  readIndex_.store((r + 1) % capacity_, std::memory_order_release);
}

void RTFloatAudioRing::reset() noexcept {
  writeIndex_.store(0, std::memory_order_release);
  readIndex_.store(0, std::memory_order_release);
  for (RTFloatAudioBlock& b : blocks_) b.invalidate();
}

int64_t RTFloatAudioRing::readableCount() const noexcept {
  const int64_t r = readIndex_.load(std::memory_order_acquire);
  const int64_t w = writeIndex_.load(std::memory_order_acquire);
  // When the write index has wrapped, as with capacity 8, r = 6 and w = 1, the count is 8 - 6 + 1
  // = 3.
  return w - r >= 0 ? w - r : capacity_ - r + w;
}

std::vector<RTFloatAudioBlock*> RTFloatAudioRing::peekBlocks(int64_t maxCount) {
  std::vector<RTFloatAudioBlock*> result;
  if (maxCount < 1) return result;
  const int64_t r = readIndex_.load(std::memory_order_acquire);
  const int64_t w = writeIndex_.load(std::memory_order_acquire);
  result.reserve(static_cast<size_t>(std::min(maxCount, capacity_)));
  // Walks to the write index loaded above, so blocks committed meanwhile are left out; capacity 4,
  // r = 3, w = 1 gives slots 3 and 0.
  for (int64_t slot = r; slot != w && static_cast<int64_t>(result.size()) < maxCount;
       slot = (slot + 1) % capacity_) {
    result.push_back(&blocks_[static_cast<size_t>(slot)]);
  }
  return result;
}

}  // namespace ardvex::native
