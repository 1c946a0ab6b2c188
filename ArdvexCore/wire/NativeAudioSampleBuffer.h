#pragma once

#include <atomic>
#include <cstdint>
#include <optional>
#include <span>
#include <utility>

namespace ardvex::wire {

class NativeAudioSampleBufferPool;
class NativeAudioSampleBufferRef;

// A heap block of 32-bit float samples: `capacity` slots, of which the first
// `count` are valid. Buffers are shared by NativeAudioSampleBufferRef, an
// intrusive count inside the buffer, so passing samples between threads never
// allocates a control block. When the last reference goes, a buffer that came
// from a pool goes back to it; any other buffer is freed.
//
// The buffer has no lock: one owner at a time fills it, and readers only read
// once it has been handed over with its packet.
class NativeAudioSampleBuffer {
 public:
  NativeAudioSampleBuffer(const NativeAudioSampleBuffer&) = delete;
  NativeAudioSampleBuffer& operator=(const NativeAudioSampleBuffer&) = delete;

  // A new buffer belonging to no pool: capacity' = max(capacity, 0), count =
  // the given count (default: capacity') clamped to 0 ... capacity', storage
  // for max(capacity', 1) floats, all 0. Allocates; not for realtime threads.
  static NativeAudioSampleBufferRef make(int64_t capacity, std::optional<int64_t> count = std::nullopt);

  int64_t capacity() const { return capacity_; }
  int64_t count() const { return count_; }
  // Clamped to 0 ... capacity.
  void setCount(int64_t count);
  // count = clamp(n), and the first count slots become 0.
  void reset(int64_t n);

  // Requires 0 <= i < count (asserted).
  float operator[](int64_t i) const;
  // Requires 0 <= i < capacity (asserted); raises count to i + 1 when needed.
  void set(int64_t i, float value);

  // The first count samples, without copying.
  std::span<const float> samples() const { return {samples_, static_cast<size_t>(count_)}; }
  std::span<float> writableSamples() { return {samples_, static_cast<size_t>(count_)}; }

  // Same count and equal first count floats (NaN never equal).
  bool operator==(const NativeAudioSampleBuffer& other) const;

 private:
  friend class NativeAudioSampleBufferRef;
  friend class NativeAudioSampleBufferPool;

  NativeAudioSampleBuffer(int64_t capacity, int64_t count);
  ~NativeAudioSampleBuffer();

  void retain() { references_.fetch_add(1, std::memory_order_relaxed); }
  void release();

  const int64_t capacity_;
  int64_t count_;
  float* const samples_;
  std::atomic<uint32_t> references_{0};
  // Where the buffer goes when its last reference is dropped; null = freed.
  std::atomic<NativeAudioSampleBufferPool*> home_{nullptr};
};

// A counted reference to a NativeAudioSampleBuffer (null when empty).
class NativeAudioSampleBufferRef {
 public:
  NativeAudioSampleBufferRef() = default;
  NativeAudioSampleBufferRef(const NativeAudioSampleBufferRef& other) : buffer_(other.buffer_) {
    if (buffer_) buffer_->retain();
  }
  NativeAudioSampleBufferRef(NativeAudioSampleBufferRef&& other) noexcept
      : buffer_(std::exchange(other.buffer_, nullptr)) {}
  NativeAudioSampleBufferRef& operator=(NativeAudioSampleBufferRef other) noexcept {
    std::swap(buffer_, other.buffer_);
    return *this;
  }
  ~NativeAudioSampleBufferRef() { reset(); }

  void reset() {
    if (buffer_) std::exchange(buffer_, nullptr)->release();
  }

  NativeAudioSampleBuffer* get() const { return buffer_; }
  NativeAudioSampleBuffer* operator->() const { return buffer_; }
  NativeAudioSampleBuffer& operator*() const { return *buffer_; }
  explicit operator bool() const { return buffer_ != nullptr; }
  // References held right now (0 for an empty ref).
  uint32_t useCount() const { return buffer_ ? buffer_->references_.load(std::memory_order_acquire) : 0; }

  // Same buffer (identity, not contents).
  bool operator==(const NativeAudioSampleBufferRef& other) const { return buffer_ == other.buffer_; }

 private:
  friend class NativeAudioSampleBuffer;
  friend class NativeAudioSampleBufferPool;
  // Takes a fresh reference.
  explicit NativeAudioSampleBufferRef(NativeAudioSampleBuffer* buffer) : buffer_(buffer) { buffer_->retain(); }

  NativeAudioSampleBuffer* buffer_ = nullptr;
};

}  // namespace ardvex::wire
