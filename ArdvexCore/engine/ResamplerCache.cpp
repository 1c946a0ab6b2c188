/*
 * Sizes the sample-rate converters for transmit, receive and playout, and keeps converters in a
 * keyed table. Each sizing function raises the input to a floor before deriving the output room
 * from it, so a small block does not yield a small converter. findOrCreate() takes such capacities
 * and primes a converter before storing it; find() reads the table without changing it.
 */
#include "ArdvexCore/engine/ResamplerCache.h"

#include <algorithm>

#include "ArdvexCore/policies/ArdvexCodecPolicy.h"
#include "ArdvexCore/policies/ResamplingMathPolicy.h"

namespace ardvex::engine {

ResamplerCapacities transmitResamplerCapacities(int64_t blockCaptureFrames, int64_t captureRate,
                                                int64_t sessionRate) {
  // (frames, toRate, fromRate): capture frames of the largest session block.
  const int64_t largest = ArdvexCodecPolicy::convertedFrameCount(kResamplerLargestOpusFrames, captureRate, sessionRate);
  // At 44100 Hz capture and a 48000 Hz session, 2880 session frames are 2646 capture frames, so a
  // 441-frame block still gets input room for 2646.
  const int64_t input = std::max(blockCaptureFrames, largest);
  return {input, ResamplingMathPolicy::resamplerOutputCapacity(input, captureRate, sessionRate)};
}

ResamplerCapacities receiveResamplerCapacities(int64_t packetFrames, int64_t packetRate, int64_t playbackRate) {
  const int64_t input = std::max(packetFrames, kResamplerLargestOpusFrames);
  return {input, ResamplingMathPolicy::resamplerOutputCapacity(input, packetRate, playbackRate)};
}

ResamplerCapacities playoutRerenderResamplerCapacities(int64_t bufferedFrames, int64_t oldRate, int64_t newRate) {
  const int64_t input = std::max(bufferedFrames, kPlayoutRerenderMinimumFrames);
  return {input, ResamplingMathPolicy::resamplerOutputCapacity(input, oldRate, newRate)};
}

VResampler* ResamplerCache::find(const ResamplerKeyRef& key, int64_t inputFrames, int64_t wantedFrames) const {
  const auto it = entries_.find(key);
  if (it == entries_.end()) return nullptr;
  VResampler* resampler = it->second.get();
  // The slack keeps small variations of the wanted count from forcing a
  // new converter.
  if (resampler->inputCapacity < inputFrames ||
      resampler->outputCapacity < wantedFrames + ResamplingMathPolicy::resamplerHeadroomFrames) {
    return nullptr;
  }
  return resampler;
}

VResampler* ResamplerCache::findOrCreate(const ResamplerKeyRef& key, int64_t inputFrames, int64_t wantedFrames,
                                         ResamplerCapacities sizes) {
  if (VResampler* reusable = find(key, inputFrames, wantedFrames)) return reusable;
  std::unique_ptr<VResampler> made =
      VResampler::create(key.sourceRate, key.targetRate, sizes.inputCapacity, sizes.outputCapacity);
  if (made == nullptr || !made->prime()) return nullptr;
  VResampler* stored = made.get();
  // find() returns nullptr both for an absent key and for a converter that is too small, so the
  // key is looked up again. Assigning over a small one destroys it, and pointers handed out for it
  // earlier dangle.
  const auto it = entries_.find(key);
  if (it != entries_.end()) {
    it->second = std::move(made);
  } else {
    entries_.emplace(ResamplerKey::from(key), std::move(made));
  }
  return stored;
}

}  // namespace ardvex::engine
