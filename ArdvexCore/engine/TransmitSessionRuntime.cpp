#include "ArdvexCore/engine/TransmitSessionRuntime.h"

#include <algorithm>

#include "ArdvexCore/engine/PCMDatagramLayout.h"
#include "ArdvexCore/engine/ResamplerCache.h"
#include "ArdvexCore/policies/ArdvexCodecPolicy.h"

namespace ardvex::engine {

int64_t TransmitSessionRuntime::nominalSourceFrames(int64_t packetFrames, int64_t sessionRate, int64_t captureRate) {
  const int64_t frames = std::max<int64_t>(packetFrames, 1);
  if (sessionRate < 1 || captureRate < 1 || sessionRate == captureRate) return frames;
  // Note the argument order: (frames, toRate, fromRate).
  return ArdvexCodecPolicy::convertedFrameCount(frames, captureRate, sessionRate);
}

int64_t TransmitSessionRuntime::retainCapacity(const PCMTransmitSessionConfig& config) {
  // A loss request names a sequence a few packet times after it went out,
  // and the whole sequence is replayed. Counted in datagrams alone, the
  // buffer held 256 sequences of one datagram but six of 43 (128 channels
  // of PCM 24 at 2.5 ms: 15 ms, shorter than a request takes), and no loss
  // at such widths was ever replayed.
  if (!isPCM(config.codec)) return PCMRetainBuffer::kDefaultCapacity;
  const int64_t perSequence = PCMDatagramLayout::datagramsPerPacket(
      config.activeTransmitChannels, std::max<int64_t>(config.packetFrameCount, 1), config.codec);
  return std::clamp(std::max<int64_t>(perSequence, 1) * kRetainSequences, PCMRetainBuffer::kDefaultCapacity,
                    kMostRetainedDatagrams);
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
      accumulatorSamples(static_cast<size_t>(kChannels * sourceFrameCapacity), 0.0f),
      retainBuffer(retainCapacity(sessionConfig)) {
  sourceFrames = nextSourceFrames();
  // Every retained datagram's storage now, so that retaining never
  // allocates on the outbound thread.
  retainBuffer.reserveStorage(static_cast<size_t>(kRetainWireBytes), endpointKey);
  if (!resamples) return;
  // Only the channels in use get a converter: creating and priming one costs
  // milliseconds and memory.
  for (int c : config.activeTransmitChannels) {
    if (c < 0 || c >= kChannels) continue;
    const ResamplerCapacities sizes = transmitResamplerCapacities(sourceFrameCapacity, captureRate, config.sampleRate);
    std::unique_ptr<VResampler> converter =
        VResampler::create(captureRate, config.sampleRate, sizes.inputCapacity, sizes.outputCapacity);
    // A channel without a converter is reported when its packet time comes.
    if (!converter || !converter->prime()) continue;
    converterLatencyFrames = std::max(converterLatencyFrames, converter->latencyFrames());
    converters[static_cast<size_t>(c)] = std::move(converter);
  }
}

bool TransmitSessionRuntime::hasConverter(int channel) const {
  return channel >= 0 && channel < kChannels && converters[static_cast<size_t>(channel)] != nullptr;
}

std::optional<int64_t> TransmitSessionRuntime::convertChannel(int channel, const float* input, int64_t inputCount,
                                                              float* output, int64_t outputCount) {
  if (!hasConverter(channel)) return std::nullopt;
  return converters[static_cast<size_t>(channel)]->convertExact(
      std::span<const float>(input, static_cast<size_t>(inputCount)), 0, inputCount,
      std::span<float>(output, static_cast<size_t>(outputCount)), 0, outputCount);
}

int64_t TransmitSessionRuntime::nextSourceFrames() {
  if (!resamples) return packetFrames;
  // Note the argument order: (frames, sourceRate, targetRate).
  const int64_t n =
      ResamplingMathPolicy::convertedFrameCountCarrying(packetFrames, sessionSampleRate, captureSampleRate, sourceCarry);
  return std::min(n, sourceFrameCapacity);
}

int64_t TransmitSessionRuntime::opusEncoderCount() const {
  return std::count_if(opusEncoders.begin(), opusEncoders.end(), [](const auto& e) { return e.has_value(); });
}

void TransmitSessionRuntime::resetAccumulator() {
  std::fill(accumulatorSamples.begin(), accumulatorSamples.end(), 0.0f);
  accumulatorLevels.fill(0.0f);
  voicePreviousSamples.fill(0.0f);
  accumulatedFrames = 0;
}

}  // namespace ardvex::engine
