#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

#include "ArdvexCore/engine/ResamplerKey.h"
#include "ArdvexCore/engine/VResampler.h"

namespace ardvex::engine {

// The sizes one user makes its converters with.
struct ResamplerCapacities {
  int64_t inputCapacity = 0;
  int64_t outputCapacity = 0;

  friend bool operator==(const ResamplerCapacities&, const ResamplerCapacities&) = default;
};

// Largest Opus frame at 48 kHz: every user's converters take at least a
// block of this length (or its capture-rate equivalent).
inline constexpr int64_t kResamplerLargestOpusFrames = 2880;
// Input room of the one-shot converter that re-renders a playout buffer, and
// the length of its silent pad.
inline constexpr int64_t kPlayoutRerenderMinimumFrames = 256;

// Transmit (capture rate to session rate): the larger of the block's capture
// frames and the capture frames of 2880 session frames; output room for that
// input converted, plus slack.
ResamplerCapacities transmitResamplerCapacities(int64_t blockCaptureFrames, int64_t captureRate, int64_t sessionRate);
// Receive (packet rate to playback rate): the larger of the packet's frames
// and 2880.
ResamplerCapacities receiveResamplerCapacities(int64_t packetFrames, int64_t packetRate, int64_t playbackRate);
// Re-rendering the buffered playout audio on a playback-rate change: the
// larger of the buffered frames and 256.
ResamplerCapacities playoutRerenderResamplerCapacities(int64_t bufferedFrames, int64_t oldRate, int64_t newRate);

// The converters of one path (capture edge, or receive), keyed by owner,
// rates and channel count. Entries are made on first need and stay until
// clear(): a session or stream that goes away leaves its entries behind.
//
// The bridge keeps one per path and guards it with that path's lock. find()
// is the realtime lookup: it allocates nothing and never makes a converter.
// findOrCreate() makes and primes converters, so it belongs on a control
// thread (where sessions and routes are applied), as do clear() and the
// destruction of entries it replaces.
class ResamplerCache {
 public:
  // The entry under the key when it can take inputFrames in and hand
  // wantedFrames plus slack out; otherwise nullptr.
  VResampler* find(const ResamplerKeyRef& key, int64_t inputFrames, int64_t wantedFrames) const;

  // find(), or else a new primed converter of the given sizes stored under
  // the key, replacing (and destroying) any smaller one. nullptr when it
  // cannot be made or primed; a smaller entry then stays.
  VResampler* findOrCreate(const ResamplerKeyRef& key, int64_t inputFrames, int64_t wantedFrames,
                           ResamplerCapacities sizes);

  // Destroys every entry; the table keeps its buckets.
  void clear() { entries_.clear(); }
  size_t size() const { return entries_.size(); }

 private:
  ResamplerKeyMap<std::unique_ptr<VResampler>> entries_;
};

}  // namespace ardvex::engine
