// Two engines end to end on stepped fake devices (tests/TwoEngineRoad.h):
// capture, packetizing or Opus encoding, the outbound pump, receivePacket
// with its drain and playout writes, and the render with drift correction.
// Each benchmark iteration is one second of audio (375 receiver periods of
// 128 frames); the devices are stepped, so the figures are CPU, not pacing.
//
// Counters:
//   core_fraction       process CPU time (both engines, every thread) per
//                       second of audio: 0.10 is 10 % of one core. The
//                       in-process road hands datagrams from the sender's
//                       send callback to the receiver's receivePacket
//                       (decode included, transport excluded);
//                       the loopback road sends them through two sealed
//                       FEC (8, 3) NativeDirectTransports, less the test
//                       relay's own CPU (its reads and the wait for the
//                       receiver's socket to empty);
//   engine_thread_fraction
//                       the part of core_fraction spent on the stepping
//                       thread, where the devices' cycles, the send pump and
//                       receivePacket (with its drain) all run; the rest is
//                       the engines' worker threads, whose backstop timers
//                       wake on the wall clock, so a run slower than real
//                       time charges them more wakes per second of audio;
//   render_us_per_call  wall time of one receiver device cycle (the render
//                       of 128 output channels from 8 patched streams of
//                       16 channels, 128 frames);
//   render_cpu_us_per_call
//                       the same cycle's CPU time on its thread (a loaded
//                       machine stretches the wall time, not this);
//   latency_frames      capture to render in output device frames, from the
//                       devices' host-time stamps, 2 s into the run;
//   bound_frames        packet + receive buffer + one period, for comparison,
//                       in output device frames (a 2.5 ms packet is 110.25
//                       frames at 44.1 kHz);
//   own_frames          what the road's devices add by themselves: capture to
//                       render of an input frame played at its own position
//                       (a pass-through), in output device frames;
//   floor_bound_frames  the floor at the smallest setting: packet + one
//                       period + 1 ms + own_frames + converter_frames;
//   over_floor_frames   latency_frames - floor_bound_frames -
//                       unsync_extra_frames: at or below 0 the case plays
//                       at the floor;
//   unsync_extra_frames what an unsynchronised route may hold beyond that:
//                       it leaves prebuffering with up to four blocks over
//                       its target and keeps them (the end-to-end tests
//                       allow exactly those);
//   converter_frames    the delay of the road's one fixed-ratio converter
//                       (0 at equal rates), or for a synchronised route
//                       rendered at 44.1 kHz, which has none, the frames
//                       its drift read's filter reaches ahead (stream
//                       frames);
//   over_frames         latency_frames - bound_frames - unsync_extra_frames:
//                       at or below 0 the case is within its bound;
//   memcpy_floor_fraction
//                       CPU time (on the stepping thread, in the same run) of
//                       one memcpy of a second of audio of every channel, per
//                       second of audio: what moving the audio once costs.
#include <benchmark/benchmark.h>

#include <time.h>

#include <cstring>
#include <vector>

#include "ArdvexCore/engine/tests/LoopbackRoad.h"
#include "ArdvexCore/native/BandLimitedReader.h"
#include "ArdvexCore/native/ResamplerBridge.h"
#include "ArdvexCore/engine/tests/TwoEngineRoad.h"
#include "bench/ReceiveCPUSampler.h"
#include "bench/TableToneInput.h"

namespace {

using namespace ardvex;
using namespace ardvex::engine;

constexpr uint32_t kPeriod = 128;
constexpr int64_t kPeriodsPerSecond = 375;  // 48000 / 128

uint64_t processCPUNanos() {
  timespec now{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
  return static_cast<uint64_t>(now.tv_sec) * 1000000000ull + static_cast<uint64_t>(now.tv_nsec);
}

TwoEngineRoad::Options wide(int64_t packetFrames, Codec codec, uint32_t streams = 1) {
  return {.packetFrames = packetFrames,
          .periodFrames = kPeriod,
          .sync = true,
          .codec = codec,
          .recordFrames = 0,
          .receiveBufferMs = 20,
          .channels = 128,
          .streams = streams};
}

// One second of audio per iteration; `excluded` is CPU the caller's own
// harness spent that must not count.
template <class Road>
void runSeconds(benchmark::State& state, Road& road, const uint64_t& excluded) {
  bench::useTableToneInput(road);
  road.run(2 * kPeriodsPerSecond);  // warm: buffers filled, controllers settled
  // The floor: one copy of the second's audio of every channel, timed in
  // the same run on the same thread.
  const size_t samples = static_cast<size_t>(road.options.channels) * 48000;
  std::vector<float> from(samples, 0.25f);
  std::vector<float> to(samples, 0.0f);
  uint64_t cpu = 0;
  uint64_t own = 0;
  uint64_t copy = 0;
  uint64_t seconds = 0;
  for (auto _ : state) {
    const uint64_t before = processCPUNanos() - excluded;
    const uint64_t ownBefore = bench::threadCPUNanos() - excluded;
    road.run(kPeriodsPerSecond);
    own += bench::threadCPUNanos() - excluded - ownBefore;
    cpu += processCPUNanos() - excluded - before;
    const uint64_t copyStart = bench::threadCPUNanos();
    std::memcpy(to.data(), from.data(), samples * sizeof(float));
    benchmark::DoNotOptimize(to.data());
    benchmark::ClobberMemory();
    copy += bench::threadCPUNanos() - copyStart;
    from[seconds % samples] += 1.0f;  // a new second of audio each time
    ++seconds;
  }
  state.counters["core_fraction"] = static_cast<double>(cpu) / 1e9 / static_cast<double>(seconds);
  state.counters["memcpy_floor_fraction"] = static_cast<double>(copy) / 1e9 / static_cast<double>(seconds);
  state.counters["engine_thread_fraction"] = static_cast<double>(own) / 1e9 / static_cast<double>(seconds);
  state.counters["jitter_conceals"] = static_cast<double>(road.receiver->playoutCounters().jitterConceals);
}

void BM_EndToEndInProcess(benchmark::State& state, int64_t packetFrames, Codec codec) {
  InProcessEngineRoad road(wide(packetFrames, codec));
  const uint64_t none = 0;
  runSeconds(state, road, none);
}
BENCHMARK_CAPTURE(BM_EndToEndInProcess, pcm24_128ch_2_5ms, 120, Codec::pcm24)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_EndToEndInProcess, opus_128ch_10ms, 480, Codec::opus)->Unit(benchmark::kMillisecond);

void BM_EndToEndLoopback(benchmark::State& state, int64_t packetFrames, Codec codec) {
  LoopbackEngineRoad road(wide(packetFrames, codec));
  uint64_t relay = 0;
  auto hop = road.between;
  road.between = [&] {
    const uint64_t start = bench::threadCPUNanos();
    hop();
    relay += bench::threadCPUNanos() - start;
  };
  runSeconds(state, road, relay);
}
BENCHMARK_CAPTURE(BM_EndToEndLoopback, pcm24_128ch_2_5ms, 120, Codec::pcm24)->Unit(benchmark::kMillisecond);

void BM_Render128From8Streams(benchmark::State& state) {
  InProcessEngineRoad road(wide(120, Codec::pcm24, 8));
  bench::useTableToneInput(road);
  road.run(2 * kPeriodsPerSecond);
  uint64_t calls = 0;
  const uint64_t before = road.renderNanos;
  const uint64_t cpuBefore = road.renderCPUNanos;
  for (auto _ : state) {
    road.run(1);
    ++calls;
  }
  state.counters["render_us_per_call"] = static_cast<double>(road.renderNanos - before) / 1e3 / static_cast<double>(calls);
  state.counters["render_cpu_us_per_call"] =
      static_cast<double>(road.renderCPUNanos - cpuBefore) / 1e3 / static_cast<double>(calls);
}
BENCHMARK(BM_Render128From8Streams)->Unit(benchmark::kMicrosecond);

// The render alone: one stream of `channels` channels at 2.5 ms, 120-frame
// periods at the sender and 128 at the receiver, rendering at
// `outputRate`, with the sender's clock `senderPpm` off once the drift
// correction has had 30 s to take it up (every frame then read between two
// samples), or on one clock (every frame copied as written). Counters:
// render_cpu_us_per_call, render_ns_per_frame_channel (CPU on the render's
// thread per output frame and channel), road_ns_per_frame_channel (the same
// for the whole road: sender, receive ingress, drain and render), ratio_ppm
// (the correction when the measure ended).
void BM_RenderDrifting(benchmark::State& state, double senderPpm, double outputRate) {
  const auto channels = static_cast<uint32_t>(state.range(0));
  InProcessEngineRoad road({.packetFrames = 120,
                            .periodFrames = 120,
                            .outputPeriodFrames = kPeriod,
                            .sync = true,
                            .senderPpm = senderPpm,
                            .recordFrames = 0,
                            .receiveBufferMs = 10,
                            .channels = channels,
                            .outputRate = outputRate});
  road.run(30 * static_cast<int64_t>(outputRate) / kPeriod);
  uint64_t calls = 0;
  const uint64_t cpuBefore = road.renderCPUNanos;
  const uint64_t roadBefore = TwoEngineRoad::threadCPUNanos();
  for (auto _ : state) {
    road.run(1);
    ++calls;
  }
  const double cpu = static_cast<double>(road.renderCPUNanos - cpuBefore);
  // The receive path's ingress and drain run on the road's thread too,
  // outside the render: where a stream's rate is converted before the ring.
  const double whole = static_cast<double>(TwoEngineRoad::threadCPUNanos() - roadBefore);
  state.counters["render_cpu_us_per_call"] = cpu / 1e3 / static_cast<double>(calls);
  state.counters["render_ns_per_frame_channel"] = cpu / static_cast<double>(calls * kPeriod * channels);
  state.counters["road_ns_per_frame_channel"] = whole / static_cast<double>(calls * kPeriod * channels);
  state.counters["ratio_ppm"] = road.ratioPpm();
}
BENCHMARK_CAPTURE(BM_RenderDrifting, one_clock, 0.0, 48000.0)->Arg(8)->Arg(128)->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_RenderDrifting, sender_100ppm, 100.0, 48000.0)->Arg(8)->Arg(128)->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_RenderDrifting, sender_100ppm_render44100, 100.0, 44100.0)
    ->Arg(8)
    ->Arg(128)
    ->Unit(benchmark::kMicrosecond);

// Capture to render at the smallest settings (the 5 ms buffer), 16
// channels, 128-frame periods, at equal rates or with one device at 44100 Hz
// (the resampler's delay then shows: the capture edge's converter, or an
// unsynchronised route's; a synchronised route's drift read converts the
// rate itself, and shows the reach of its filter); frames of the output
// device.
void BM_AddedLatency(benchmark::State& state, int64_t packetFrames, bool sync, double inputRate, double outputRate) {
  double latency = 0;
  double own = 0;
  double snr = 0;
  int64_t bufferFrames = 0;
  for (auto _ : state) {
    InProcessEngineRoad road({.packetFrames = packetFrames,
                              .periodFrames = kPeriod,
                              .sync = sync,
                              .recordFrames = 48000 * 4,
                              .receiveBufferMs = 5,
                              .inputRate = inputRate,
                              .outputRate = outputRate});
    // What the device engine's output callback records (the road's devices
    // run the engine's own I/O proc, which does not): the receive targets
    // then cover one output period, not one packet at the playback rate
    // (which made the 10 ms road rendering at 44.1 kHz buffer three blocks).
    road.receiver->recordHALOutputCallback(kPeriod, 0);
    road.run(3 * kPeriodsPerSecond);
    const auto m = static_cast<int64_t>(2 * outputRate);
    // Searched up to 100 ms only: a resampled road lands between samples,
    // and about 172 ms on, the first three tones line up again nearly as
    // well (the 2.5 ms road captured at 44.1 kHz read 9797 frames there).
    const int64_t d = road.delayAt(m, static_cast<int64_t>(outputRate / 10));
    latency = road.latencyFramesAt(m, d);
    own = road.latencyFramesAt(m, 0);
    snr = road.snrDb(0, d, m, m + 4800);
    bufferFrames = road.receiveBufferFrames();
  }
  state.counters["latency_frames"] = latency;
  // The alignment the latency is read at: a high figure shows it is the
  // right one.
  state.counters["snr_db_ch0"] = snr;
  const double toOutput = outputRate / 48000.0;
  const double bound = static_cast<double>(packetFrames + bufferFrames) * toOutput + kPeriod;
  const double extra = sync ? 0.0 : 4.0 * static_cast<double>(packetFrames) * toOutput;
  state.counters["bound_frames"] = bound;
  state.counters["unsync_extra_frames"] = extra;
  state.counters["over_frames"] = latency - bound - extra;
  double converter = 0;
  if (inputRate != outputRate && (inputRate != 48000.0 || !sync)) {
    // The road's one converter: capture to the 48 kHz session, or the
    // stream to the playback rate of an unsynchronised route; made as the
    // engine makes it.
    const double from = inputRate != 48000.0 ? inputRate : 48000.0;
    const double to = inputRate != 48000.0 ? 48000.0 : outputRate;
    ResamplerBridgeState* bridge = resamplerCreate(2880, from, to);
    converter = bridge ? resamplerPrime(bridge) : -1;
    resamplerDestroy(bridge);
  } else if (inputRate != outputRate) {
    // A synchronised route's drift read converts the rate itself: its
    // filter reaches this far past the position it reads (stream frames).
    converter = static_cast<double>(ardvex::native::BandLimitedReader(1, 48000.0 / outputRate).halfLength());
  }
  state.counters["converter_frames"] = converter;
  state.counters["own_frames"] = own;
  const double floor = static_cast<double>(packetFrames) * toOutput + kPeriod + outputRate / 1000 + own + converter;
  state.counters["floor_bound_frames"] = floor;
  state.counters["over_floor_frames"] = latency - floor - extra;
}
BENCHMARK_CAPTURE(BM_AddedLatency, pcm24_2_5ms_sync, 120, true, 48000.0, 48000.0)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_AddedLatency, pcm24_2_5ms_unsync, 120, false, 48000.0, 48000.0)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_AddedLatency, pcm24_10ms_sync, 480, true, 48000.0, 48000.0)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_AddedLatency, pcm24_10ms_unsync, 480, false, 48000.0, 48000.0)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_AddedLatency, pcm24_2_5ms_sync_capture44100, 120, true, 44100.0, 48000.0)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_AddedLatency, pcm24_2_5ms_sync_render44100, 120, true, 48000.0, 44100.0)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_AddedLatency, pcm24_10ms_sync_capture44100, 480, true, 44100.0, 48000.0)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_AddedLatency, pcm24_10ms_sync_render44100, 480, true, 48000.0, 44100.0)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_AddedLatency, pcm24_2_5ms_unsync_capture44100, 120, false, 44100.0, 48000.0)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_AddedLatency, pcm24_2_5ms_unsync_render44100, 120, false, 48000.0, 44100.0)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_AddedLatency, pcm24_10ms_unsync_capture44100, 480, false, 44100.0, 48000.0)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_AddedLatency, pcm24_10ms_unsync_render44100, 480, false, 48000.0, 44100.0)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
