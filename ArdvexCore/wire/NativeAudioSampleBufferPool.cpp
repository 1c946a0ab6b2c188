/*
 * Hands out sample buffers from a locked list of idle ones and allocates when none fits. Both
 * acquire methods take a buffer through takeIdle, set its home to this pool and return a counted
 * reference. Dropping the last reference leads back through takeBack, which keeps or frees the
 * buffer. A listed buffer has no references, so the pool alone owns it.
 */
#include "ArdvexCore/wire/NativeAudioSampleBufferPool.h"

#include <algorithm>
#include <cstring>

namespace ardvex::wire {

NativeAudioSampleBufferPool::NativeAudioSampleBufferPool(int64_t maxBuffers, int64_t maxReusableCapacity)
    : maxBuffers_(std::max<int64_t>(maxBuffers, 0)), maxReusableCapacity_(maxReusableCapacity) {
  buffers_.reserve(static_cast<size_t>(maxBuffers_));
}

NativeAudioSampleBufferPool::~NativeAudioSampleBufferPool() {
  // Idle buffers have a count of zero, so they are deleted directly instead of through release.
  for (NativeAudioSampleBuffer* buffer : buffers_) delete buffer;
}

NativeAudioSampleBufferPool& NativeAudioSampleBufferPool::shared() {
  // Never destroyed: packets released during static destruction, on any
  // thread, still find their pool.
  static NativeAudioSampleBufferPool* const pool = new NativeAudioSampleBufferPool();
  return *pool;
}

NativeAudioSampleBuffer* NativeAudioSampleBufferPool::takeIdle(int64_t capacity) {
  std::lock_guard guard(lock_);
  // First fit in the order buffers came back; a small request may take a
  // large buffer, which the capacity bound keeps affordable.
  const auto it = std::find_if(buffers_.begin(), buffers_.end(),
                               [&](const NativeAudioSampleBuffer* b) { return b->capacity_ >= capacity; });
  if (it == buffers_.end()) return nullptr;
  NativeAudioSampleBuffer* const found = *it;
  // Erasing shifts the later pointers down, which keeps the return order that the first-fit search
  // follows.
  buffers_.erase(it);
  return found;
}

NativeAudioSampleBufferRef NativeAudioSampleBufferPool::acquire(int64_t capacity, std::optional<int64_t> count) {
  const int64_t wantCapacity = std::max<int64_t>(capacity, 0);
  const int64_t wantCount = std::clamp<int64_t>(count.value_or(wantCapacity), 0, wantCapacity);
  NativeAudioSampleBuffer* found = takeIdle(wantCapacity);
  if (!found) {
    found = new NativeAudioSampleBuffer(wantCapacity, wantCount);
  } else {
    // The full capacity stays available: acquire(1024, 512) served by an idle 4096-slot buffer
    // zeroes 512 samples and still has capacity 4096.
    found->reset(std::min(found->capacity_, wantCount));
  }
  found->home_.store(this, std::memory_order_relaxed);
  return NativeAudioSampleBufferRef(found);
}

NativeAudioSampleBufferRef NativeAudioSampleBufferPool::acquireToOverwrite(int64_t count) {
  const int64_t want = std::max<int64_t>(count, 0);
  NativeAudioSampleBuffer* found = takeIdle(want);
  if (!found) {
    found = new NativeAudioSampleBuffer(want, want);
  } else {
    found->setCount(want);  // the caller writes all of them
  }
  found->home_.store(this, std::memory_order_relaxed);
  return NativeAudioSampleBufferRef(found);
}

void NativeAudioSampleBufferPool::recycle(NativeAudioSampleBufferRef buffer) {
  if (!buffer) return;
  // The home must be set before the reset, because the reset may drop the last reference and
  // release then reads home_ to choose where the buffer goes.
  buffer->home_.store(this, std::memory_order_release);
  buffer.reset();
}

void NativeAudioSampleBufferPool::takeBack(NativeAudioSampleBuffer* buffer) {
  if (buffer->capacity_ <= maxReusableCapacity_) {
    buffer->count_ = 0;
    std::lock_guard guard(lock_);
    // Staying below maxBuffers_ also keeps push_back within the reserved storage.
    if (static_cast<int64_t>(buffers_.size()) < maxBuffers_) {
      buffers_.push_back(buffer);
      return;
    }
  }
  // Reached when the buffer is too large or the list is full. The guard's scope has ended, so the
  // delete runs without the lock.
  delete buffer;
}

int64_t NativeAudioSampleBufferPool::idleCount() const {
  std::lock_guard guard(lock_);
  return static_cast<int64_t>(buffers_.size());
}

}  // namespace ardvex::wire
