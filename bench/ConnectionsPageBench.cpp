// The Connections table with 64 rows, offscreen at 1420 x 760: a 10 Hz tick
// of live figures (a fresh Config for every row, then the repaint it asks
// for), a Config application alone, and an equal Config. The tick's CPU
// share of one core at 10 Hz is reported as the counter "core_percent_10Hz".
// The page over the state as well: the state's change (every row's rates,
// loss, jitter and latency new, the meters new, as the 0.1 s metrics tick
// hands them over at its busiest), the page's translation of the state into
// the table's Config, and the paint it asks for.

#include <benchmark/benchmark.h>

#include <memory>

#include <QApplication>
#include <QFont>

#include "ArdvexApp/state/BridgeAppState.h"
#include "ArdvexApp/state/tests/StateTestSupport.h"
#include "ArdvexApp/ui/connections/ConnectionsTableRowsView.h"
#include "ArdvexApp/ui/connections/ConnectionsTableView.h"
#include "ArdvexApp/ui/connections/ConnectionsView.h"
#include "bench/BenchWidgetsApplication.h"
#include "bench/PageFixtures.h"

namespace ardvex::ui {
namespace {

struct Page {
  Page() {
    ardvex::bench::ensureWidgetsApplication();
    window = std::make_unique<QWidget>();
    window->resize(1420, 760);
    table = new ConnectionsTableView(window.get());
    table->setGeometry(12, 46, 1396, 702);
    for (int i = 0; i < 64; ++i) {
      app::ArdvexConnection row;
      row.name = "Peer " + std::to_string(i);
      row.host = "10.0.0." + std::to_string(i + 1);
      row.status = app::ArdvexConnectionStatus::subscribed;
      config.rows.connections.push_back(row);
    }
    config.rows.latencyText = [](const app::ArdvexConnection&) { return QStringLiteral("12"); };
    config.rows.audioLatencyText = [](const app::ArdvexConnection&) { return QStringLiteral("48"); };
    table->setConfig(config);
    window->show();
    QApplication::processEvents();
  }
  void changeFigures(int tick) {
    for (auto& row : config.rows.connections) {
      row.txMbps = 1.0 + (tick % 100) / 1000.0;
      row.rxMbps = 2.0 + (tick % 77) / 1000.0;
      row.lossPercent = (tick % 5) / 10.0;
      row.jitterMs = 0.5 + (tick % 13) / 100.0;
    }
  }
  std::unique_ptr<QWidget> window;
  ConnectionsTableView* table;
  ConnectionsTableConfig config;
};

void BM_LiveFiguresTick64Rows(benchmark::State& state) {
  Page page;
  int tick = 0;
  for (auto _ : state) {
    page.changeFigures(++tick);
    page.table->setConfig(page.config);
    QApplication::processEvents();  // the paint the changed cells asked for
  }
  // CPU seconds per tick x 10 ticks x 100 %.
  state.counters["core_percent_10Hz"] = benchmark::Counter(
      0.001, benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_LiveFiguresTick64Rows)->Unit(benchmark::kMillisecond);

void BM_ConfigApplication64Rows(benchmark::State& state) {
  Page page;
  int tick = 0;
  for (auto _ : state) {
    page.changeFigures(++tick);
    page.table->setConfig(page.config);
  }
  QApplication::processEvents();
}
BENCHMARK(BM_ConfigApplication64Rows)->Unit(benchmark::kMicrosecond);

void BM_EqualConfig64Rows(benchmark::State& state) {
  Page page;
  for (auto _ : state) {
    page.table->setConfig(page.config);
    QApplication::processEvents();
  }
}
BENCHMARK(BM_EqualConfig64Rows)->Unit(benchmark::kMicrosecond);

// The page as the window holds it, over a state with 64 live rows.
struct LivePage {
  LivePage() {
    ardvex::bench::ensureWidgetsApplication();
    state = std::make_unique<app::BridgeAppState>(machine.platform());
    state->setConnections(bench::liveRows(64));
    window = std::make_unique<QWidget>();
    window->resize(1420, 760);
    page = new ConnectionsView(*state, window.get());
    page->setGeometry(window->rect());
    window->show();
    settle();
  }
  ~LivePage() {
    window.reset();
    state.reset();
  }
  static void settle() {
    for (int i = 0; i < 4; ++i) QApplication::processEvents();
  }
  // What one 0.1 s metrics tick brings at its busiest: every row's figures
  // and latency, and the meters.
  void tick(int n) {
    auto live = state->connections();
    for (size_t i = 0; i < live.size(); ++i) {
      const int k = n + int(i);
      live[i].txMbps = 1.0 + double(k % 100) / 1000.0;
      live[i].rxMbps = 2.0 + double((n * 3 + int(i)) % 77) / 1000.0;
      live[i].lossPercent = double(k % 5) / 10.0;
      live[i].jitterMs = 0.5 + double(k % 13) / 100.0;
      auto& stats = state->runtimeTables().connectionStats[live[i].id];
      stats.latencyInitialized = true;
      stats.latencyMs = 3.0 + double(k % 7);
    }
    state->setConnections(std::move(live));
    app::LevelArray levels(app::kMeterChannels);
    for (size_t i = 0; i < levels.size(); ++i) levels[i] = float((n * 7 + int(i) * 13) % 100) / 100.0f;
    state->setReceiveMeters(std::move(levels));
  }

  app::test::TestMachine machine;
  std::unique_ptr<app::BridgeAppState> state;
  std::unique_ptr<QWidget> window;
  ConnectionsView* page = nullptr;
};

void BM_PageLiveTick64Rows(benchmark::State& state) {
  LivePage page;
  int tick = 0;
  for (auto _ : state) {
    page.tick(++tick);
    LivePage::settle();  // the page's refresh on the state's signal, and its paint
  }
  // CPU seconds per tick x 10 ticks x 100 %.
  state.counters["core_percent_10Hz"] = benchmark::Counter(
      0.001, benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_PageLiveTick64Rows)->Unit(benchmark::kMillisecond);

// A tick in which only the meters moved: the page's translation and a table
// that has nothing new to show.
void BM_PageMetersOnlyTick64Rows(benchmark::State& state) {
  LivePage page;
  page.tick(1);
  LivePage::settle();
  int tick = 0;
  for (auto _ : state) {
    app::LevelArray levels(app::kMeterChannels);
    for (size_t i = 0; i < levels.size(); ++i) levels[i] = float((++tick * 7 + int(i) * 13) % 100) / 100.0f;
    page.state->setReceiveMeters(std::move(levels));
    LivePage::settle();
  }
  state.counters["core_percent_10Hz"] = benchmark::Counter(
      0.001, benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_PageMetersOnlyTick64Rows)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace ardvex::ui
