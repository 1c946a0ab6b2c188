// The connection panels under a running system: Configs arrive whenever the
// page's state changes, traffic figures of 64 connections included, and the
// buffer choices hold over 3000 entries. Offscreen, no window manager.

#include <benchmark/benchmark.h>

#include <QApplication>
#include <QMouseEvent>

#include "ArdvexApp/ui/controls/ArdvexPopupControl.h"
#include "ArdvexApp/ui/panels/ReceiveConnectionsPanelView.h"
#include "ArdvexApp/ui/panels/TransmitConnectionsPanelView.h"
#include "bench/BenchWidgetsApplication.h"

namespace ardvex::ui {
namespace {

std::vector<app::ArdvexConnection> connections(int count) {
  std::vector<app::ArdvexConnection> rows(static_cast<size_t>(count));
  for (int i = 0; i < count; ++i) {
    rows[static_cast<size_t>(i)].name = "Peer " + std::to_string(i);
    rows[static_cast<size_t>(i)].status = app::ArdvexConnectionStatus::subscribed;
  }
  return rows;
}

void settle() {
  QCoreApplication::sendPostedEvents();
  QCoreApplication::processEvents();
}

// A Config whose 64 rows differ from the last only in their traffic
// figures, with the posted work it causes.
template <typename Panel>
void trafficConfig(benchmark::State& state) {
  ardvex::bench::ensureWidgetsApplication();
  Panel panel;
  panel.resize(460, 760);
  panel.show();
  typename Panel::Config config;
  config.connections = connections(64);
  panel.setConfig(config);
  settle();
  double tick = 0;
  for (auto _ : state) {
    tick += 1;
    for (auto& row : config.connections) {
      row.txMbps = tick;
      row.rxMbps = tick / 2;
    }
    panel.setConfig(config);
    settle();
  }
}

void BM_ReceiveTrafficConfig64(benchmark::State& state) { trafficConfig<ReceiveConnectionsPanelView>(state); }
void BM_TransmitTrafficConfig64(benchmark::State& state) { trafficConfig<TransmitConnectionsPanelView>(state); }
BENCHMARK(BM_ReceiveTrafficConfig64);
BENCHMARK(BM_TransmitTrafficConfig64);

// A status change on one of 64 receive rows: a full rebuild, and with the
// panel shown (argument 1) the repaint of the visible rows.
void BM_ReceiveStatusChangeConfig64(benchmark::State& state) {
  ardvex::bench::ensureWidgetsApplication();
  ReceiveConnectionsPanelView panel;
  panel.resize(420, 760);
  if (state.range(0) != 0) panel.show();
  ReceiveConnectionsPanelView::Config config;
  config.connections = connections(64);
  bool warn = false;
  for (auto _ : state) {
    warn = !warn;
    config.connections[5].status =
        warn ? app::ArdvexConnectionStatus::warning : app::ArdvexConnectionStatus::subscribed;
    panel.setConfig(config);
    settle();
  }
}
BENCHMARK(BM_ReceiveStatusChangeConfig64)->Arg(0)->Arg(1);

// Opening the buffer choices, alternating between a row with its own list
// (85 ms) and one on the shared list, so that every open refills them.
void BM_OpenBufferChoices(benchmark::State& state) {
  ardvex::bench::ensureWidgetsApplication();
  ReceiveConnectionsPanelView panel;
  panel.resize(420, 400);
  panel.show();
  ReceiveConnectionsPanelView::Config config;
  config.connections = connections(2);
  config.connections[0].receiveAudioBufferMs = 85;
  panel.setConfig(config);
  settle();
  ReceiveConnectionsRowsView& rows = panel.rows();
  int row = 0;
  for (auto _ : state) {
    const QPointF at = rows.controlFrame(row, ReceiveConnectionsRowsView::bufferPopup, rows.width()).center();
    QMouseEvent press(QEvent::MouseButtonPress, at, rows.mapToGlobal(at), Qt::LeftButton, Qt::LeftButton,
                      Qt::NoModifier);
    QApplication::sendEvent(&rows, &press);
    settle();
    state.PauseTiming();
    rows.chooser().closeScrollingMenu();
    settle();
    row = 1 - row;
    state.ResumeTiming();
  }
}
BENCHMARK(BM_OpenBufferChoices)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace ardvex::ui
