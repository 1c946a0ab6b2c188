// Opus transmit through the engine: captured blocks of one packet time go
// through the outbound cycle (gather, parallel encode on the pool, packing,
// queueing) on the calling thread. Reports the CPU one second of audio
// costs, summed over every thread of the process (the calling thread and
// the pool's lanes; nothing else runs), as a share of one core, and the
// wall time of one block's cycle against the packet time it must fit in.

#include <benchmark/benchmark.h>
#include <time.h>

#include <chrono>
#include <cmath>
#include <vector>

#include "ArdvexCore/engine/tests/CoreAudioPCMBridgeTestPeer.h"

namespace ardvex::engine {
namespace {

uint64_t processCPUNanos() {
  timespec now{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
  return static_cast<uint64_t>(now.tv_sec) * 1000000000ull + static_cast<uint64_t>(now.tv_nsec);
}

void runOpus(benchmark::State& state, int channels, int64_t packetFrames, int64_t bitrate, bool voice) {
  ManualClock clock;
  CoreAudioPCMBridge::Options options;
  options.clock = clock.function();
  auto bridge = CoreAudioPCMBridge::create(options);
  CoreAudioPCMBridgeTestPeer peer(*bridge);
  uint64_t datagrams = 0;
  bridge->sendPreparedAudioBatch = [&datagrams](std::span<const PreparedAudioSend> batch) {
    datagrams += batch.size();
  };
  bridge->attachToAudioUnit(0, 0);
  peer.haltOutboundWorker();
  PCMTransmitSessionConfig s;
  s.sessionID = "bench";
  s.streamID = 1;
  s.endpointKey = "10.0.0.2:32102";
  for (int c = 1; c <= channels; ++c) s.sendMap.push_back(c);
  s.codec = Codec::opus;
  s.opusEnabled = true;
  s.voiceMode = voice;
  s.opusBitratePerChannel = bitrate;
  s.packetFrameCount = packetFrames;
  s.sampleRate = 48000;
  peer.installSessions({s});

  // Music-like input: three partials per channel, different per channel.
  const auto frames = static_cast<uint32_t>(packetFrames);
  audio::AudioBufferListStorage input(audio::AudioBufferLayout::interleaved(static_cast<uint32_t>(channels)), frames);
  input.setFrameCount(frames);
  uint64_t frame = 0;
  const double seconds = static_cast<double>(packetFrames) / 48000.0;
  const auto fill = [&] {
    for (int c = 0; c < channels; ++c) {
      const double f0 = 110.0 * (1 + c % 7);
      for (uint32_t f = 0; f < frames; ++f) {
        const double t = static_cast<double>(frame + f) / 48000.0;
        input.sample(static_cast<uint32_t>(c), f) =
            static_cast<float>(0.2 * std::sin(6.283185307 * f0 * t) + 0.1 * std::sin(6.283185307 * 2.5 * f0 * t) +
                               0.05 * std::sin(6.283185307 * 7.1 * f0 * t));
      }
    }
    frame += frames;
  };
  const auto block = [&] {
    bridge->handleCaptureInput(input.list(), frames);
    peer.pump();
    clock.advance(seconds);
  };
  for (int i = 0; i < 50; ++i) {  // encoders made, retain stores filled
    fill();
    block();
  }
  datagrams = 0;
  uint64_t blocks = 0;
  double wallNanos = 0;
  double worstNanos = 0;
  uint64_t cpu = 0;
  for (auto _ : state) {
    state.PauseTiming();
    fill();
    state.ResumeTiming();
    const uint64_t cpuStart = processCPUNanos();
    const auto start = std::chrono::steady_clock::now();
    block();
    const double nanos = std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - start).count();
    cpu += processCPUNanos() - cpuStart;
    wallNanos += nanos;
    worstNanos = std::max(worstNanos, nanos);
    ++blocks;
  }
  const double audioSeconds = static_cast<double>(blocks) * seconds;
  state.counters["cpu_cores_per_audio_s"] = static_cast<double>(cpu) / 1e9 / audioSeconds;
  state.counters["block_ms"] = wallNanos / static_cast<double>(blocks) / 1e6;
  state.counters["block_worst_ms"] = worstNanos / 1e6;
  state.counters["budget_share"] = wallNanos / static_cast<double>(blocks) / 1e9 / seconds;
  state.counters["datagrams_per_block"] = static_cast<double>(datagrams) / static_cast<double>(blocks);
  bridge->stop();
}

void BM_Opus128ChannelsAt10ms(benchmark::State& state) { runOpus(state, 128, 480, 128000, false); }
void BM_Opus2ChannelsVoiceAt20ms(benchmark::State& state) { runOpus(state, 2, 960, 32000, true); }

BENCHMARK(BM_Opus128ChannelsAt10ms)->Unit(benchmark::kMillisecond)->MinTime(3.0);
BENCHMARK(BM_Opus2ChannelsVoiceAt20ms)->Unit(benchmark::kMillisecond)->MinTime(2.0);

}  // namespace
}  // namespace ardvex::engine
