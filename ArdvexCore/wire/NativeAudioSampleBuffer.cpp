/*
 * Keeps a block of float samples alive by a reference count stored inside it. The constructor
 * fixes the capacity, and setCount, reset and set move only the valid length within it. When
 * release drops the last reference, the buffer either returns to its home pool or deletes itself.
 */
#include "ArdvexCore/wire/NativeAudioSampleBuffer.h"

#include <algorithm>
#include <cassert>
#include <cstring>

#include "ArdvexCore/wire/NativeAudioSampleBufferPool.h"

namespace ardvex::wire {

// Relies on capacity_ being declared before count_ and samples_. Capacity -5 with count 3 gives
// capacity 0, count 0 and one allocated slot.
NativeAudioSampleBuffer::NativeAudioSampleBuffer(int64_t capacity, int64_t count)
    : capacity_(std::max<int64_t>(capacity, 0)),
      count_(std::clamp<int64_t>(count, 0, capacity_)),
      samples_(new float[static_cast<size_t>(std::max<int64_t>(capacity_, 1))]()) {}

NativeAudioSampleBuffer::~NativeAudioSampleBuffer() { delete[] samples_; }

NativeAudioSampleBufferRef NativeAudioSampleBuffer::make(int64_t capacity, std::optional<int64_t> count) {
  const int64_t c = std::max<int64_t>(capacity, 0);
  return NativeAudioSampleBufferRef(new NativeAudioSampleBuffer(c, count.value_or(c)));
}

void NativeAudioSampleBuffer::setCount(int64_t count) { count_ = std::clamp<int64_t>(count, 0, capacity_); }

void NativeAudioSampleBuffer::reset(int64_t n) {
  setCount(n);
  // Slots past the new count keep their old values.
  if (count_ > 0) std::memset(samples_, 0, static_cast<size_t>(count_) * sizeof(float));
}

float NativeAudioSampleBuffer::operator[](int64_t i) const {
  assert(i >= 0 && i < count_);
  return samples_[i];
}

void NativeAudioSampleBuffer::set(int64_t i, float value) {
  assert(i >= 0 && i < capacity_);
  samples_[i] = value;
  // Raising the count does not clear the gap: with count 4, set(10, v) makes it 11 and exposes
  // slots 4 to 9 as they were.
  if (i >= count_) count_ = i + 1;
}

bool NativeAudioSampleBuffer::operator==(const NativeAudioSampleBuffer& other) const {
  if (count_ != other.count_) return false;
  const auto a = samples();
  const auto b = other.samples();
  return std::equal(a.begin(), a.end(), b.begin());
}

void NativeAudioSampleBuffer::release() {
  // acq_rel: every write by a former holder happens before the buffer is
  // reused by the pool's next taker.
  if (references_.fetch_sub(1, std::memory_order_acq_rel) != 1) return;
  if (NativeAudioSampleBufferPool* pool = home_.load(std::memory_order_acquire)) {
    pool->takeBack(this);
  } else {
    delete this;
  }
}

}  // namespace ardvex::wire
