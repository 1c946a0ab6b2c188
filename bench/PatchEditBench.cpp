// The patch pages' edits on the GUI thread in a large session: 32 rows with
// 16 384 receive crosspoints stored. A paint-drag across 128 cells of the
// Receive matrix (each toggle with its configuration save; the one
// debounced receive update after the drag is outside the timing), and the
// Transmit page's Auto Patch 1:1 of 128 channels, which hands the engine
// its new sessions at once (alternating start channels, so every call
// reaches the engine), first with the engine's rings still to build and
// then repeated.

#include <benchmark/benchmark.h>

#include <QCoreApplication>

#include "ArdvexApp/state/BridgeAppState.h"
#include "ArdvexApp/state/tests/StateTestSupport.h"
#include "bench/BenchApplication.h"

namespace ardvex::app {
namespace {

using namespace std::chrono_literals;

devices::CoreAudioDeviceInfo device(uint32_t id, const std::string& uid, int64_t inputs, int64_t outputs) {
  devices::CoreAudioDeviceInfo d;
  d.id = id;
  d.uid = uid;
  d.name = uid;
  d.inputChannels = inputs;
  d.outputChannels = outputs;
  return d;
}

struct LargeSession {
  LargeSession() : state(machine.platform()) {
    state.setAudioDevices({device(11, "capture", 128, 0), device(12, "playback", 0, 128)});
    state.setSelectedInputDeviceID(11);
    state.setSelectedOutputDeviceID(12);
    std::vector<ArdvexConnection> rows(32);
    ReceiveCrosspoints crosspoints;
    for (size_t i = 0; i < rows.size(); ++i) {
      rows[i].name = "Studio " + std::to_string(i);
      rows[i].host = "10.0.0." + std::to_string(i + 10);
      rows[i].port = "40000";
      rows[i].transmitMode = TransmitStreamMode::pcm24;
      rows[i].transmitLatencyMs = 5;
      // 512 crosspoints a row: each receive channel onto four outputs.
      for (int64_t channel = 1; channel <= 128; ++channel) {
        for (int64_t k = 0; k < 4; ++k) {
          ReceiveCrosspoint x{rows[i].id.uuidString(), channel, (channel + k * 32 + int64_t(i)) % 128 + 1, 7.5};
          crosspoints.emplace(x.id(), x);
        }
      }
    }
    state.setConnections(rows);
    state.setReceiveCrosspoints(crosspoints);
    id = rows[0].id;
  }
  test::TestMachine machine;
  BridgeAppState state;
  Uuid id;
};

void BM_ReceivePaintDragToggleWithSave(benchmark::State& bench) {
  ardvex::bench::ensureCoreApplication();
  LargeSession large;
  int64_t cell = 0;
  for (auto _ : bench) {
    // One drag: RX n onto OUT n for n = 1...128, then back on the next.
    const int64_t channel = cell % 128 + 1;
    large.state.toggleReceivePatch(large.id, channel, channel);
    if (++cell % 128 == 0) {
      bench.PauseTiming();
      large.machine.scheduler->advance(50ms);
      bench.ResumeTiming();
    }
  }
  bench.counters["crosspoints"] = double(large.state.receiveCrosspoints().size());
}
BENCHMARK(BM_ReceivePaintDragToggleWithSave)->Unit(benchmark::kMillisecond);

// `warm`: one Auto Patch before the timing, so the engine's outbound rings
// already stand at width 128; the first run otherwise also builds and zeroes
// them (four send buckets of 32 blocks, 128 channels, 2880 frames), which
// is all a single-iteration figure shows.
void autoPatch128ToEngine(benchmark::State& bench, bool warm) {
  ardvex::bench::ensureCoreApplication();
  LargeSession large;
  if (warm) large.state.autoPatchTransmitOneToOne(large.id, 2, 128);
  int64_t first = 1;
  for (auto _ : bench) {
    const int64_t before = large.state.audioEngine().audioRouteUpdateCount();
    large.state.autoPatchTransmitOneToOne(large.id, first, 128);
    if (large.state.audioEngine().audioRouteUpdateCount() != before + 1) bench.SkipWithError("not applied");
    first = first == 1 ? 2 : 1;
  }
}

void BM_TransmitAutoPatch128ToEngine(benchmark::State& bench) { autoPatch128ToEngine(bench, false); }
BENCHMARK(BM_TransmitAutoPatch128ToEngine)->Unit(benchmark::kMillisecond);

void BM_TransmitAutoPatch128ToEngineRepeated(benchmark::State& bench) { autoPatch128ToEngine(bench, true); }
BENCHMARK(BM_TransmitAutoPatch128ToEngineRepeated)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace ardvex::app
