// Capture to sendPreparedAudio through the engine: a stepped fake device
// feeds 128 channels, the outbound pump runs on the same thread, and the
// benchmark reports the CPU one second of audio costs (as a share of one
// core) and the datagrams per second of audio.

#include <benchmark/benchmark.h>

#include <cmath>
#include <vector>

#include "ArdvexCore/engine/tests/CoreAudioPCMBridgeTestPeer.h"
#include "bench/ReceiveCPUSampler.h"

namespace ardvex::engine {
namespace {

void runEngine(benchmark::State& state, uint32_t periodFrames, int64_t sessionRate, int64_t packetFrames,
               int channels, Codec codec) {
  ManualClock clock;
  audio::FakeAudioDeviceConfig config;
  config.clock = audio::FakeAudioClock::stepped;
  config.periodFrames = periodFrames;
  config.inputLayout = audio::AudioBufferLayout::interleaved(128);
  config.outputLayout = audio::AudioBufferLayout::interleaved(2);
  RegisteredDevice device(config);
  // A table lookup, so that the device's own input costs next to nothing.
  std::vector<float> table(1024);
  for (size_t i = 0; i < table.size(); ++i) table[i] = 0.25f * std::sin(0.01f * static_cast<float>(i));
  device->setInputScript([&table](uint64_t first, uint32_t count, uint32_t channel, float* samples) {
    for (uint32_t i = 0; i < count; ++i) samples[i] = table[(first + i + channel * 7u) & 1023u];
  });
  CoreAudioPCMBridge::Options options;
  options.clock = clock.function();
  auto bridge = CoreAudioPCMBridge::create(options);
  CoreAudioPCMBridgeTestPeer peer(*bridge);
  uint64_t datagrams = 0;
  bridge->sendPreparedAudioBatch = [&datagrams](std::span<const PreparedAudioSend> batch) {
    datagrams += batch.size();
  };
  bridge->start(device.id());
  peer.haltOutboundWorker();
  PCMTransmitSessionConfig s;
  s.sessionID = "bench";
  s.streamID = 1;
  s.endpointKey = "10.0.0.2:32102";
  for (int c = 1; c <= channels; ++c) s.sendMap.push_back(c);
  s.codec = codec;
  s.packetFrameCount = packetFrames;
  s.sampleRate = sessionRate;
  peer.installSessions({s});
  const double period = static_cast<double>(periodFrames) / 48000.0;
  for (int i = 0; i < 200; ++i) {  // warm-up: retain stores and queues fill
    device->runCycles(1);
    peer.pump();
    clock.advance(period);
  }
  datagrams = 0;
  uint64_t cycles = 0;
  const uint64_t cpuStart = bench::threadCPUNanos();
  for (auto _ : state) {
    device->runCycles(1);
    peer.pump();
    clock.advance(period);
    ++cycles;
  }
  const double cpuSeconds = static_cast<double>(bench::threadCPUNanos() - cpuStart) / 1e9;
  const double audioSeconds = static_cast<double>(cycles) * period;
  state.counters["core_percent"] = 100.0 * cpuSeconds / audioSeconds;
  state.counters["datagrams_per_audio_s"] = static_cast<double>(datagrams) / audioSeconds;
  state.counters["ns_per_channel_frame"] =
      cpuSeconds * 1e9 / (static_cast<double>(cycles) * periodFrames * static_cast<double>(channels));
  bridge->stop();
}

// 128 channels of PCM24 in 2.5 ms and 10 ms packets, device period = packet.
void BM_CapturePCM24_128ch(benchmark::State& state) {
  const auto frames = static_cast<uint32_t>(state.range(0));
  runEngine(state, frames, 48000, frames, 128, Codec::pcm24);
}
BENCHMARK(BM_CapturePCM24_128ch)->Arg(120)->Arg(480)->Unit(benchmark::kMicrosecond);

// The same with the session at 44100 Hz: every channel goes through a
// converter.
void BM_CapturePCM24_128ch_Resampled(benchmark::State& state) {
  const auto frames = static_cast<uint32_t>(state.range(0));
  runEngine(state, frames, 44100, frames == 120 ? 110 : 441, 128, Codec::pcm24);
}
BENCHMARK(BM_CapturePCM24_128ch_Resampled)->Arg(120)->Arg(480)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace ardvex::engine
