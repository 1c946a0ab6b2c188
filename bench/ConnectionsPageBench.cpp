// The Connections table with 64 rows, offscreen at 1420 x 760: a 10 Hz tick
// of live figures (a fresh Config for every row, then the repaint it asks
// for), a Config application alone, and an equal Config. The tick's CPU
// share of one core at 10 Hz is reported as the counter "core_percent_10Hz".

#include <benchmark/benchmark.h>

#include <memory>

#include <QApplication>
#include <QFont>

#include "ArdvexApp/ui/connections/ConnectionsTableRowsView.h"
#include "ArdvexApp/ui/connections/ConnectionsTableView.h"
#include "bench/BenchWidgetsApplication.h"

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

}  // namespace
}  // namespace ardvex::ui
