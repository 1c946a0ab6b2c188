#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "ArdvexCore/wire/NativeAudioSampleBuffer.h"
#include "ArdvexCore/wire/NativeAudioSampleBufferPool.h"

namespace ardvex::wire {

// The samples a PCM packet holds: an optional counted reference to a sample
// buffer. Copies share the buffer (no copy on write); whoever holds a packet
// owns the buffer's contents for as long as it holds it, and the buffer goes
// back to its pool when the last copy is gone.
class NativeAudioSamples {
 public:
  NativeAudioSamples() = default;
  // Empty samples when the buffer is absent or its count is below 1.
  explicit NativeAudioSamples(NativeAudioSampleBufferRef buffer);

  // Empty when count < 1; otherwise `count` samples from the pool, the first
  // min(count, values.size()) copied from `values` and the rest 0.
  static NativeAudioSamples initCopying(std::span<const float> values, int64_t count,
                                        NativeAudioSampleBufferPool& pool = NativeAudioSampleBufferPool::shared());

  int64_t count() const { return storage_ ? storage_->count() : 0; }
  bool isEmpty() const { return count() == 0; }
  // Requires storage and 0 <= i < count (asserted).
  float operator[](int64_t i) const { return (*storage_)[i]; }
  std::vector<float> toVector() const;
  // The samples without copying; a null pointer with size 0 without storage.
  std::span<const float> samples() const { return storage_ ? storage_->samples() : std::span<const float>(); }

  const NativeAudioSampleBufferRef& storage() const { return storage_; }
  // Hands the reference over (for NativeAudioSampleBufferPool::recycle) and
  // leaves these samples empty.
  NativeAudioSampleBufferRef takeStorage() { return std::move(storage_); }

  // Both without storage; or both with storage, equal counts and elements.
  // Storage of count 0 is not equal to no storage.
  bool operator==(const NativeAudioSamples& other) const;

 private:
  NativeAudioSampleBufferRef storage_;
};

}  // namespace ardvex::wire
