/*
 * Allocates the rings of all send buckets up front, at one shared width: the helper fills a local
 * array, so the snapshot's const member is initialised whole and never changes afterwards.
 */
#include "ArdvexCore/engine/OutboundBucketRingsSnapshot.h"

namespace ardvex::engine {
namespace {

std::array<std::unique_ptr<native::RTFloatAudioRing>, kSendBucketCount> makeRings(int64_t width) {
  std::array<std::unique_ptr<native::RTFloatAudioRing>, kSendBucketCount> rings;
  for (auto& r : rings) {
    r = std::make_unique<native::RTFloatAudioRing>(OutboundBucketRingsSnapshot::kBlocks, width,
                                                   OutboundBucketRingsSnapshot::kFrames);
  }
  return rings;
}

}  // namespace

OutboundBucketRingsSnapshot::OutboundBucketRingsSnapshot(int64_t channelWidth)
    : width(channelWidth), rings(makeRings(channelWidth)) {}

}  // namespace ardvex::engine
