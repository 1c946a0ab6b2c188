#pragma once

#include <array>
#include <cstdint>
#include <memory>

#include "ArdvexCore/engine/TransmitSendBucket.h"
#include "ArdvexCore/native/RTFloatAudioRing.h"

namespace ardvex::engine {

// One ring per send bucket, all `width` channels wide (capture channel c at
// ring channel c), 32 blocks of 2880 frames. Built whole on a control
// thread, outside the bridge lock (at width 128 the four rings hold about
// 240 MB to zero), swapped in under it, read by the outbound thread without
// the lock, and freed through the bridge's RealtimeReclaimer.
struct OutboundBucketRingsSnapshot {
  static constexpr int64_t kBlocks = 32;
  static constexpr int64_t kFrames = 2880;

  explicit OutboundBucketRingsSnapshot(int64_t channelWidth);

  native::RTFloatAudioRing* ring(TransmitSendBucket b) const { return rings[bucketIndex(b)].get(); }

  const int64_t width;
  const std::array<std::unique_ptr<native::RTFloatAudioRing>, kSendBucketCount> rings;
};

}  // namespace ardvex::engine
