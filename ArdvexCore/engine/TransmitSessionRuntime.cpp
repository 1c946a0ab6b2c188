#include "ArdvexCore/engine/TransmitSessionRuntime.h"

#include <algorithm>

#include "ArdvexCore/policies/ArdvexCodecPolicy.h"

namespace ardvex::engine {

int64_t TransmitSessionRuntime::nominalSourceFrames(int64_t packetFrames, int64_t sessionRate, int64_t captureRate) {
  const int64_t frames = std::max<int64_t>(packetFrames, 1);
  if (sessionRate < 1 || captureRate < 1 || sessionRate == captureRate) return frames;
  // Note the argument order: (frames, toRate, fromRate).
  return ArdvexCodecPolicy::convertedFrameCount(frames, captureRate, sessionRate);
}

TransmitSessionRuntime::TransmitSessionRuntime(const PCMTransmitSessionConfig& sessionConfig, int64_t captureRate)
    : config(sessionConfig),
      sessionID(config.sessionID),
      endpointKey(config.endpointKey),
      packetFrames(std::max<int64_t>(config.packetFrameCount, 1)),
      sessionSampleRate(config.sampleRate),
      captureSampleRate(captureRate),
      resamples(config.sampleRate >= 1 && captureRate >= 1 && config.sampleRate != captureRate),
      // The carried count is at most one above the rounded one.
      sourceFrameCapacity(nominalSourceFrames(config.packetFrameCount, config.sampleRate, captureRate) + 1),
      accumulatorSamples(static_cast<size_t>(kChannels * sourceFrameCapacity), 0.0f) {
  sourceFrames = nextSourceFrames();
  if (!resamples) return;
  // Only the channels in use get a converter: creating and priming one costs
  // milliseconds and memory.
  for (int c : config.activeTransmitChannels) {
    if (c < 0 || c >= kChannels) continue;
    ResamplerBridgeState* state = resamplerCreate(static_cast<int32_t>(sourceFrameCapacity),
                                                  static_cast<double>(captureRate),
                                                  static_cast<double>(config.sampleRate));
    if (!state) continue;
    const int32_t latency = resamplerPrime(state);
    if (latency < 0) {
      resamplerDestroy(state);
      continue;
    }
    converterLatencyFrames = std::max<int64_t>(converterLatencyFrames, latency);
    converters[static_cast<size_t>(c)].reset(state);
  }
}

bool TransmitSessionRuntime::hasConverter(int channel) const {
  return channel >= 0 && channel < kChannels && converters[static_cast<size_t>(channel)] != nullptr;
}

std::optional<int64_t> TransmitSessionRuntime::convertChannel(int channel, const float* input, int64_t inputCount,
                                                              float* output, int64_t outputCount) {
  if (!hasConverter(channel)) return std::nullopt;
  const int32_t produced = resamplerProcess(converters[static_cast<size_t>(channel)].get(), input,
                                            static_cast<int32_t>(inputCount), output, static_cast<int32_t>(outputCount));
  if (produced < 0) return std::nullopt;
  return produced;
}

int64_t TransmitSessionRuntime::nextSourceFrames() {
  if (!resamples) return packetFrames;
  // Note the argument order: (frames, sourceRate, targetRate).
  const int64_t n =
      ResamplingMathPolicy::convertedFrameCountCarrying(packetFrames, sessionSampleRate, captureSampleRate, sourceCarry);
  return std::min(n, sourceFrameCapacity);
}

void TransmitSessionRuntime::resetAccumulator() {
  std::fill(accumulatorSamples.begin(), accumulatorSamples.end(), 0.0f);
  accumulatorLevels.fill(0.0f);
  voicePreviousSamples.fill(0.0f);
  accumulatedFrames = 0;
}

}  // namespace ardvex::engine
