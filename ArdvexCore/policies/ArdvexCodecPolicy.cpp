/*
 * Implements the codec arithmetic: durations and rate changes become whole frame counts of at
 * least 1, and receive buffers are clamped before being matched to the option list.
 */
#include "ArdvexCore/policies/ArdvexCodecPolicy.h"

#include <algorithm>

#include "ArdvexCore/policies/NearestEntry.h"
#include "ArdvexCore/policies/Rounding.h"

namespace ardvex::ArdvexCodecPolicy {

int64_t frameCount(double milliseconds, int64_t sampleRate) {
  // 2.5 ms at 44100 Hz is 110.25 and gives 110; 0 ms gives 1.
  return std::max<int64_t>(roundHalfAwayFromZero(milliseconds * static_cast<double>(sampleRate) / 1000.0), 1);
}

int64_t convertedFrameCount(int64_t frames, int64_t toRate, int64_t fromRate) {
  if (frames < 1 || toRate < 1 || fromRate < 1) return std::max<int64_t>(frames, 1);
  // Multiplying as doubles avoids integer overflow of the product; 960 frames from 48000 to 44100
  // Hz give 882.
  const double converted = static_cast<double>(frames) * static_cast<double>(toRate) / static_cast<double>(fromRate);
  return std::max<int64_t>(roundHalfAwayFromZero(converted), 1);
}

bool isValidOpusFrameSize(int64_t frames) {
  switch (frames) {
    case 120:
    case 240:
    case 480:
    case 960:
    case 1920:
    case 2880: return true;
    default: return false;
  }
}

// The order of the tests decides: 16 channels get 0 at 2.5 ms but 1 at 5 ms, 8 channels get 2 at
// both, and 32 channels get 3 at 10 ms. Voice overrides them all.
int opusComplexity(bool voiceMode, int64_t channelCount, double packetIntervalMs) {
  if (voiceMode) return 7;
  if (packetIntervalMs <= lowLatencyThresholdMs && channelCount > 15) return 0;
  if (packetIntervalMs <= 5.0) return channelCount <= 15 ? 2 : 1;
  if (channelCount > 31 && packetIntervalMs <= 10.0) return 3;
  return 5;
}

double clampReceiveBufferMs(double ms) {
  if (ms <= minimumReceiveBufferMs) return minimumReceiveBufferMs;
  if (ms > maximumReceiveBufferMs) return maximumReceiveBufferMs;
  return ms;
}

double nearestReceiveBufferMs(double ms) {
  const double clamped = clampReceiveBufferMs(ms);
  return nearestEntry(receiveBufferOptionsMs, clamped, clamped);
}

}  // namespace ardvex::ArdvexCodecPolicy
