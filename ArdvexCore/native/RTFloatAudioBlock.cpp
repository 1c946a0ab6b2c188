#include "ArdvexCore/native/RTFloatAudioBlock.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>

namespace ardvex::native {

namespace {

[[noreturn]] void fatal(const char* what) {
  std::fprintf(stderr, "RTFloatAudioBlock: %s\n", what);
  std::abort();
}

int64_t checkedSampleCount(int64_t channelCount, int64_t capacityFrames) {
  if (channelCount < 0 || capacityFrames < 0) fatal("negative channel or frame count");
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max() / static_cast<int64_t>(sizeof(float));
  if (capacityFrames != 0 && channelCount > kMax / capacityFrames) fatal("sample storage size overflows");
  return channelCount * capacityFrames;
}

}  // namespace

RTFloatAudioBlock::RTFloatAudioBlock(int64_t channelCount, int64_t capacityFrames)
    : channelCount_(channelCount), capacityFrames_(capacityFrames) {
  const int64_t sampleCount = checkedSampleCount(channelCount, capacityFrames);
  // Value-initialised arrays are zero-filled.
  samples_ = std::make_unique<float[]>(static_cast<size_t>(sampleCount));
  channelValid_ = std::make_unique<uint8_t[]>(static_cast<size_t>(channelCount));
  frameValid_ = std::make_unique<uint8_t[]>(static_cast<size_t>(sampleCount));
}

void RTFloatAudioBlock::clearFrames(std::optional<int64_t> count) noexcept {
  if (count && *count < 0) fatal("negative frame count to clear");
  const int64_t frames = count ? std::min(*count, capacityFrames_) : capacityFrames_;
  if (frames > 0) {
    for (int64_t c = 0; c < channelCount_; ++c) {
      std::memset(samples_.get() + c * capacityFrames_, 0, static_cast<size_t>(frames) * sizeof(float));
      std::memset(frameValid_.get() + c * capacityFrames_, 0, static_cast<size_t>(frames));
    }
  }
  if (channelCount_ > 0) std::memset(channelValid_.get(), 0, static_cast<size_t>(channelCount_));
  timestampSeconds = 0.0;
  receiveTimestampSeconds = 0.0;
  sequenceNumber = 0;
  streamID = 0;
}

void RTFloatAudioBlock::invalidate() noexcept {
  frameCount = 0;
  timestampSeconds = 0.0;
  receiveTimestampSeconds = 0.0;
  sequenceNumber = 0;
  streamID = 0;
  if (channelCount_ > 0) std::memset(channelValid_.get(), 0, static_cast<size_t>(channelCount_));
}

}  // namespace ardvex::native
