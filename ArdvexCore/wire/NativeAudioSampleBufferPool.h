#pragma once

#include <cstdint>
#include <mutex>
#include <optional>
#include <vector>

#include "ArdvexCore/wire/NativeAudioSampleBuffer.h"

namespace ardvex::wire {

// The process-wide store of idle sample buffers, so that decoding and
// building PCM packets on realtime threads reuses memory instead of
// allocating. A buffer taken with acquire() comes back by itself when its
// last holder lets go; recycle() gives up the caller's own hold early and
// adopts buffers made elsewhere. Neither ever puts a buffer in the idle list
// while a packet still refers to it.
//
// Called on any thread, the realtime receive and audio threads included. The
// lock is held only to search-and-remove or to append one buffer pointer; the
// zero fill and any allocation happen outside it. The idle list's storage is
// reserved up front, so giving a buffer back never allocates.
class NativeAudioSampleBufferPool {
 public:
  static constexpr int64_t kDefaultMaxBuffers = 512;
  static constexpr int64_t kDefaultMaxReusableCapacity = 768000;  // samples

  explicit NativeAudioSampleBufferPool(int64_t maxBuffers = kDefaultMaxBuffers,
                                       int64_t maxReusableCapacity = kDefaultMaxReusableCapacity);
  // Frees the idle buffers. A pool must outlive every buffer it handed out;
  // the shared pool is never destroyed.
  ~NativeAudioSampleBufferPool();
  NativeAudioSampleBufferPool(const NativeAudioSampleBufferPool&) = delete;
  NativeAudioSampleBufferPool& operator=(const NativeAudioSampleBufferPool&) = delete;

  static NativeAudioSampleBufferPool& shared();

  int64_t maxBuffers() const { return maxBuffers_; }
  int64_t maxReusableCapacity() const { return maxReusableCapacity_; }

  // capacity' = max(capacity, 0), count' = count (default capacity') clamped
  // to 0 ... capacity'. The first idle buffer (in the order they came back)
  // with at least capacity' slots, its count set to min(its capacity, count')
  // and those slots zeroed; or, when none fits, a new zeroed buffer of
  // capacity' (this allocates). Either way it returns here when released.
  NativeAudioSampleBufferRef acquire(int64_t capacity, std::optional<int64_t> count = std::nullopt);
  // As acquire(count, count), but a reused buffer's samples are not zeroed:
  // for a caller that writes every one of them before anyone reads them
  // (a decoder filling the buffer it decodes into).
  NativeAudioSampleBufferRef acquireToOverwrite(int64_t count);

  // Gives up the caller's reference and makes this pool the buffer's home.
  // When that was the last reference the buffer is idle at once (count 0);
  // otherwise it comes back when its last other holder lets go. A buffer
  // above maxReusableCapacity, or one arriving while maxBuffers are idle, is
  // freed instead.
  void recycle(NativeAudioSampleBufferRef buffer);

  // Idle buffers right now.
  int64_t idleCount() const;

 private:
  friend class NativeAudioSampleBuffer;
  // The last reference to a buffer homed here went away.
  void takeBack(NativeAudioSampleBuffer* buffer);
  // The first idle buffer of at least `capacity` slots, out of the list; null
  // when none fits.
  NativeAudioSampleBuffer* takeIdle(int64_t capacity);

  const int64_t maxBuffers_;
  const int64_t maxReusableCapacity_;
  mutable std::mutex lock_;
  std::vector<NativeAudioSampleBuffer*> buffers_;
};

}  // namespace ardvex::wire
