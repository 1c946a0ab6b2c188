// The full route update on the GUI thread for a large session: 32 rows,
// each with 128 patched transmit channels and a peer stream, and 16 384
// receive crosspoints. Applied (one transmit gain alternates, so every call
// hands the engine a changed session list), unchanged (the comparison
// alone) and the first apply to a fresh engine.
//
// The peers' streams are known only with ARDVEX_BENCH_PEER_STREAMS=1: then
// every crosspoint becomes a receive route and the engine builds 32 receive
// sources of 128 channels. The rows' automatic receive latency asks each
// source for five seconds of headroom, and the engine here is never
// configured (a block counts as one frame), so each grows to the largest
// ring, 768 blocks of 128 x 2880 frames: about 1.8 GB a stream, too much
// for 32 on most machines. ARDVEX_BENCH_ROWS measures fewer. Without the
// streams the 16 384 crosspoints are still read and skipped for want of a
// stream, and the engine gets the 32 transmit sessions.

#include <benchmark/benchmark.h>

#include <sys/resource.h>

#include <cstdlib>
#include <memory>

#include <QCoreApplication>

#include "ArdvexApp/state/BridgeAppState.h"
#include "ArdvexApp/state/tests/StateTestSupport.h"
#include "bench/BenchApplication.h"

namespace ardvex::app {
namespace {

using Kind = devices::InternalAudioEndpoint::Kind;

// ARDVEX_BENCH_ROWS=n measures n rows instead of 32: the memory of the
// peer-stream shape grows with each row's receive source.
size_t rowCount() {
  const char* rows = std::getenv("ARDVEX_BENCH_ROWS");
  const int n = rows ? std::atoi(rows) : 0;
  return n > 0 ? size_t(n) : 32;
}

// The process's peak resident set so far, in megabytes.
double peakResidentMB() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return double(usage.ru_maxrss) / 1024.0;
}

struct LargeRouting {
  LargeRouting() : state(machine.platform()) {
    const bool withPeerStreams = std::getenv("ARDVEX_BENCH_PEER_STREAMS") != nullptr;
    devices::CoreAudioDeviceInfo capture;
    capture.id = 11;
    capture.uid = "usb-interface";
    capture.inputChannels = 128;
    state.setAudioDevices({capture});
    state.setSelectedInputDeviceID(11);
    std::vector<ArdvexConnection> rows(rowCount());
    ReceiveCrosspoints crosspoints;
    for (size_t i = 0; i < rows.size(); ++i) {
      auto& row = rows[i];
      row.name = "Studio " + std::to_string(i);
      row.host = "10.0.0." + std::to_string(i + 10);
      row.port = "40000";
      row.transmitMode = TransmitStreamMode::pcm24;
      row.transmitLatencyMs = 5;
      if (withPeerStreams) state.runtimeTables().connectionStreamIDs[uint32_t(1000 + i)] = row.id;
      for (int64_t channel = 1; channel <= 128; ++channel) {
        state.bridgeRouting().toggleRoute({Kind::coreAudioInput, "usb-interface", "Interface", channel},
                                          {Kind::connectionOutput, BridgeAppState::connectionRouteID(row.id), "", channel});
        // 512 crosspoints a row: each receive channel onto four outputs.
        for (int64_t k = 0; k < 4; ++k) {
          ReceiveCrosspoint x{row.id.uuidString(), channel, (channel + k * 32 + int64_t(i)) % 128 + 1, 7.5};
          crosspoints.emplace(x.id(), x);
        }
      }
    }
    state.setConnections(rows);
    state.setReceiveCrosspoints(crosspoints);
    gainKey = BridgeAppState::connectionRouteID(rows[0].id) + "|1";
  }
  test::TestMachine machine;
  BridgeAppState state;
  std::string gainKey;
};

void BM_UpdateAudioRoutesApplied(benchmark::State& bench) {
  ardvex::bench::ensureCoreApplication();
  LargeRouting large;
  // The first apply builds the sessions and the send buckets' rings: the
  // loop measures changes to a running engine.
  large.state.updateAudioRoutes();
  float gain = 0.5f;
  for (auto _ : bench) {
    bench.PauseTiming();
    gain = gain == 0.5f ? 0.25f : 0.5f;
    large.state.setTransmitGains({{large.gainKey, gain}});
    const int64_t before = large.state.audioEngine().audioRouteUpdateCount();
    bench.ResumeTiming();
    large.state.updateAudioRoutes();
    if (large.state.audioEngine().audioRouteUpdateCount() != before + 1) bench.SkipWithError("not applied");
  }
  bench.counters["crosspoints"] = double(large.state.receiveCrosspoints().size());
  bench.counters["sessions"] = double(large.state.audioEngine().compatibility().appliedTransmitSessions().size());
}
BENCHMARK(BM_UpdateAudioRoutesApplied)->Unit(benchmark::kMillisecond);

// The first apply to a fresh engine: sessions, send-bucket rings and (with
// the peer streams known) receive sources, with the memory that takes.
void BM_UpdateAudioRoutesFirstApply(benchmark::State& bench) {
  ardvex::bench::ensureCoreApplication();
  for (auto _ : bench) {
    bench.PauseTiming();
    auto large = std::make_unique<LargeRouting>();
    bench.ResumeTiming();
    large->state.updateAudioRoutes();
    bench.PauseTiming();
    large.reset();
    bench.ResumeTiming();
  }
  bench.counters["peakRSSMB"] = peakResidentMB();
}
BENCHMARK(BM_UpdateAudioRoutesFirstApply)->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_UpdateAudioRoutesUnchanged(benchmark::State& bench) {
  ardvex::bench::ensureCoreApplication();
  LargeRouting large;
  large.state.updateAudioRoutes();
  const int64_t applied = large.state.audioEngine().audioRouteUpdateCount();
  for (auto _ : bench) large.state.updateAudioRoutes();
  if (large.state.audioEngine().audioRouteUpdateCount() != applied) bench.SkipWithError("applied again");
}
BENCHMARK(BM_UpdateAudioRoutesUnchanged)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace ardvex::app
