// The 0.1 s metrics drain with the window's General page shown, for 32
// peers x 128 channels: per drain the traffic of one period is recorded,
// the drain applied and the event loop turned (the coalesced change, the
// repaints). Reports the GUI thread's CPU time per drain (the benchmark's
// CPU column is this thread's) and the page's control refreshes per drain:
// the target is 0, as the page's controls follow only their own fields.

#include <benchmark/benchmark.h>

#include <QApplication>
#include <QFont>

#include "ArdvexApp/ui/workspace/ContentView.h"
#include "ArdvexApp/ui/workspace/GeneralSettingsView.h"
#include "bench/MetricsDrainSession.h"
#include "bench/BenchWidgetsApplication.h"

namespace ardvex::app {
namespace {

void BM_DrainWithGeneralPageShown(benchmark::State& state) {
  ardvex::bench::ensureWidgetsApplication();
  bench::Rows rows;
  ui::ContentView view(*rows.state);
  view.resize(1420, 760);
  view.show();
  QApplication::processEvents();
  auto& page = dynamic_cast<ui::GeneralSettingsView&>(view.page());
  uint32_t sequence = 1;
  rows.record(sequence++);
  rows.state->applyCoalescedMetrics();  // the first drain grows channel counts and saves
  QApplication::processEvents();
  const int64_t refreshesBefore = page.refreshCount();
  rows.notifications = 0;
  for (auto _ : state) {
    state.PauseTiming();
    rows.record(sequence++);
    state.ResumeTiming();
    rows.state->applyCoalescedMetrics();
    QApplication::processEvents();
  }
  const double drains = double(state.iterations());
  state.counters["rebuilds/drain"] = benchmark::Counter(double(page.refreshCount() - refreshesBefore) / drains);
  state.counters["notifications/drain"] = benchmark::Counter(double(rows.notifications) / drains);
}
BENCHMARK(BM_DrainWithGeneralPageShown)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace ardvex::app
