// The metrics drain on the GUI thread with 32 receiving rows (each bound to
// its peer's stream, 128 receive crosspoints each): per drain one packet and
// one 128-level message per stream plus 128 local levels, recorded through
// the state's own receive closures. Reports the CPU time of one drain and
// the change notifications it emits; and the cost of one receive-side
// record (filter, engine hand-off and packet record) on the receive thread.

#include <benchmark/benchmark.h>

#include <QCoreApplication>

#include "bench/MetricsDrainSession.h"
#include "bench/BenchApplication.h"

namespace ardvex::app {
namespace {

using bench::kRows;
using bench::kSequences;
using bench::Rows;

void BM_ApplyCoalescedMetrics32Rows(benchmark::State& state) {
  ardvex::bench::ensureCoreApplication();
  Rows rows;
  uint32_t sequence = 1;
  rows.record(sequence++);
  rows.state->applyCoalescedMetrics();  // the first drain grows channel counts and saves
  rows.notifications = 0;
  for (auto _ : state) {
    state.PauseTiming();
    rows.record(sequence++);
    state.ResumeTiming();
    rows.state->applyCoalescedMetrics();
  }
  state.counters["notifications/drain"] =
      benchmark::Counter(double(rows.notifications) / double(state.iterations()));
}
BENCHMARK(BM_ApplyCoalescedMetrics32Rows)->Unit(benchmark::kMicrosecond)->MeasureProcessCPUTime();

void BM_ReceiveSideRecord(benchmark::State& state) {
  ardvex::bench::ensureCoreApplication();
  Rows rows;
  auto& t = rows.state->transport();
  uint32_t sequence = 1;
  for (auto _ : state) {
    const uint32_t row = sequence % kRows;
    t.onPacketWithEndpoint(rows.packets[(sequence / kRows) % kSequences][row],
                           std::optional<std::string_view>(rows.keys[row]));
    ++sequence;
    if (sequence % 4096 == 0) {
      state.PauseTiming();
      rows.state->applyCoalescedMetrics();
      state.ResumeTiming();
    }
  }
}
BENCHMARK(BM_ReceiveSideRecord)->Unit(benchmark::kNanosecond);

}  // namespace
}  // namespace ardvex::app
