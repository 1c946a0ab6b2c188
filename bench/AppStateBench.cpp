// The application state's hot paths: a packet's filter check and record on
// the receive thread, the 0.1 s drain of 32 streams, and the configuration
// of a large session (LargeSession.h: 16,384 crosspoints): the
// state object's text of its settings on the GUI thread at every save and
// backup (the snapshot's text, written from the live fields), and decoding
// and applying at load.

#include <benchmark/benchmark.h>

#include "ArdvexApp/state/AudioFilterPublication.h"
#include "ArdvexApp/state/BridgeAppState.h"
#include "ArdvexApp/state/model/ConnectConfigurationJSON.h"
#include "ArdvexApp/state/tests/StateTestSupport.h"
#include "bench/LargeSession.h"

namespace ardvex::app {
namespace {

using bench::ensureApplication;
using bench::largeSession;

// Packets rotate over the 32 published ids, so the filter lookup and the record are both timed.
// Sequence 65, for example, is stream 1001 (65 % 32 = 1) with packet number 2 (65 / 32).
void BM_FilterAndRecordPerPacket(benchmark::State& state) {
  AudioFilterPublisher publisher;
  PacketMetricCoalescer packets;
  LevelMessageCoalescer levels;
  std::vector<uint32_t> ids(32);
  for (uint32_t i = 0; i < 32; ++i) ids[i] = 1000 + i;
  publishAudioFilter(std::make_unique<const AudioFilterSnapshot>(ids), publisher, packets, levels);
  uint32_t sequence = 0;
  for (auto _ : state) {
    uint32_t stream = 1000 + sequence % 32;
    auto reader = publisher.current();
    if (reader->accepts(stream)) packets.record(PacketMetric{stream, sequence / 32, 48000, false, 128, 0, 128});
    ++sequence;
    // Empties the coalescer after every 4096 packets, 128 per stream, with the clock stopped so
    // that the drain is not charged to the per-packet cost.
    if (sequence % 4096 == 0) {
      state.PauseTiming();
      packets.drain();
      state.ResumeTiming();
    }
  }
}
BENCHMARK(BM_FilterAndRecordPerPacket);

// Each drain takes out what was recorded, so every iteration refills all three coalescers with the
// clock stopped and times only the three drains.
void BM_DrainThirtyTwoStreams(benchmark::State& state) {
  AudioFilterPublisher publisher;
  PacketMetricCoalescer packets;
  LevelMessageCoalescer levels;
  LocalMeterCoalescer local;
  std::vector<uint32_t> ids(32);
  for (uint32_t i = 0; i < 32; ++i) ids[i] = 1000 + i;
  publishAudioFilter(std::make_unique<const AudioFilterSnapshot>(ids), publisher, packets, levels);
  // Built once and reused with only the stream id changed, so the 128 levels are not constructed
  // anew for each stream.
  wire::NativeLevelMessage level(0, 0, 48000, std::vector<float>(128, 0.25f));
  std::array<float, 128> meters{};
  uint32_t sequence = 0;
  for (auto _ : state) {
    state.PauseTiming();
    for (uint32_t id : ids) {
      // The counter is shared by all streams: id 1000 gets 1 in the first round and 33 in the
      // second.
      packets.record(PacketMetric{id, ++sequence, 48000, false, 128, 0, 128});
      level.streamID = id;
      levels.record(level);
    }
    local.record(meters);
    state.ResumeTiming();
    // DoNotOptimize keeps the compiler from dropping results that nothing else reads.
    benchmark::DoNotOptimize(packets.drain().size());
    benchmark::DoNotOptimize(levels.drain().size());
    benchmark::DoNotOptimize(local.drain());
  }
}
BENCHMARK(BM_DrainThirtyTwoStreams);

// The session is built once before the loop, so only the encoding is timed. The size of the last
// text is reported as a counter.
void BM_EncodeLargeSession(benchmark::State& state) {
  auto c = largeSession();
  size_t bytes = 0;
  for (auto _ : state) {
    auto encoding = encodeConfiguration(c, {.writePasswords = false});
    bytes = encoding.text.size();
    benchmark::DoNotOptimize(encoding.text.data());
  }
  state.counters["bytes"] = double(bytes);
  state.counters["crosspoints"] = double(c.receiveCrosspoints->size());
}
BENCHMARK(BM_EncodeLargeSession)->Unit(benchmark::kMillisecond);

// Dereferences the result unchecked, so the text must decode successfully. It is encoded once,
// outside the timed loop.
void BM_DecodeLargeSession(benchmark::State& state) {
  auto text = encodeConfiguration(largeSession()).text;
  for (auto _ : state) {
    auto result = decodeConfigurationText(text);
    benchmark::DoNotOptimize(result.configuration->connections.size());
  }
}
BENCHMARK(BM_DecodeLargeSession)->Unit(benchmark::kMillisecond);

// The Qt application must exist before the state object, whose timers and queues need it. The
// machine is declared before the state and so outlives it.
void BM_StateSnapshotAndEncode(benchmark::State& state) {
  ensureApplication();
  test::TestMachine machine;
  BridgeAppState app(machine.platform());
  app.applyConfiguration(largeSession());
  size_t bytes = 0;
  for (auto _ : state) {
    auto encoding = app.encodedConfiguration({.writePasswords = false});
    bytes = encoding.text.size();
    benchmark::DoNotOptimize(encoding.text.data());
  }
  state.counters["bytes"] = double(bytes);
}
BENCHMARK(BM_StateSnapshotAndEncode)->Unit(benchmark::kMillisecond);

// One state object serves all iterations: the first applies to a fresh state, later ones replace
// the same session already loaded. Decoding is part of the measured time, so compare with
// BM_DecodeLargeSession to judge the share of applying.
void BM_StateDecodeAndApply(benchmark::State& state) {
  ensureApplication();
  test::TestMachine machine;
  BridgeAppState app(machine.platform());
  auto text = encodeConfiguration(largeSession()).text;
  for (auto _ : state) {
    auto result = decodeConfigurationText(text);
    // Moved because the decoded result is not needed again, which spares a copy of the large
    // configuration from the timing.
    app.applyConfiguration(std::move(*result.configuration));
    benchmark::DoNotOptimize(app.connections().size());
  }
  state.counters["bytes"] = double(text.size());
}
BENCHMARK(BM_StateDecodeAndApply)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace ardvex::app
