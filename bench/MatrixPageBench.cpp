// The Receive page offscreen at 1420 x 760 on a 128-in/128-out session:
// the active connection receiving with 128 patches, another connection's
// 128 crosspoints, all 128 receive levels changing every tick. One tick is
// the meters' change in the state, the page's rebuild and the paint it asks
// for. Reported as "core_percent_10Hz", the tick's share of one core at
// 10 Hz: a steady tick, the same while locked, a tick that scrolls the
// matrix and the labels by a row (both repainted in full), and the whole
// 128 x 128 matrix painted into one image (milliseconds, no target).

#include <benchmark/benchmark.h>

#include <memory>

#include <QApplication>
#include <QFont>
#include <QImage>
#include <QPainter>
#include <QScrollBar>

#include "ArdvexApp/state/BridgeAppState.h"
#include "ArdvexApp/state/tests/StateTestSupport.h"
#include "ArdvexApp/ui/matrix/CrosspointMatrixView.h"
#include "ArdvexApp/ui/matrix/MatrixScrollViewRenderer.h"
#include "ArdvexApp/ui/matrix/ReceivePage.h"
#include "bench/BenchWidgetsApplication.h"
#include "bench/PageFixtures.h"

namespace ardvex::ui {
namespace {

struct Session {
  Session() {
    ardvex::bench::ensureWidgetsApplication();
    state = std::make_unique<app::BridgeAppState>(machine.platform());
    bench::receivePageSession(*state);
    window = std::make_unique<QWidget>();
    window->resize(1420, 760);
    page = new ReceivePage(*state, window.get());
    page->setGeometry(window->rect());
    window->show();
    settle();
  }
  ~Session() {
    window.reset();
    state.reset();
  }
  void settle() {
    for (int i = 0; i < 4; ++i) QApplication::processEvents();
  }
  void changeLevels(int tick) {
    app::LevelArray levels(app::kMeterChannels);
    for (size_t i = 0; i < levels.size(); ++i) levels[i] = float((tick * 7 + int(i) * 13) % 100) / 100.0f;
    state->setReceiveMeters(std::move(levels));
  }

  app::test::TestMachine machine;
  std::unique_ptr<app::BridgeAppState> state;
  std::unique_ptr<QWidget> window;
  ReceivePage* page;
};

void reportShare(benchmark::State& state) {
  // CPU seconds per tick x 10 ticks x 100 %.
  state.counters["core_percent_10Hz"] =
      benchmark::Counter(0.001, benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}

void BM_ReceivePageLevelsTick(benchmark::State& state) {
  Session session;
  if (state.range(0)) {
    session.state->setIsUILocked(true);
    session.settle();
  }
  int tick = 0;
  for (auto _ : state) {
    session.changeLevels(++tick);
    session.settle();
  }
  reportShare(state);
}
BENCHMARK(BM_ReceivePageLevelsTick)->ArgName("locked")->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

// The page's share of a tick alone: the records built and handed over,
// without the paint they ask for.
void BM_ReceivePageRebuildOnly(benchmark::State& state) {
  Session session;
  int tick = 0;
  for (auto _ : state) {
    session.changeLevels(++tick);
    session.page->rebuild();
  }
  session.settle();
}
BENCHMARK(BM_ReceivePageRebuildOnly)->Unit(benchmark::kMicrosecond);

void BM_ReceivePageScrollingTick(benchmark::State& state) {
  Session session;
  QScrollBar* bar = session.page->matrixHost().verticalScrollBar();
  int tick = 0;
  for (auto _ : state) {
    ++tick;
    bar->setValue(tick % 2 ? 24 * 40 : 24 * 39);  // one row each way
    session.changeLevels(tick);
    session.settle();
  }
  reportShare(state);
}
BENCHMARK(BM_ReceivePageScrollingTick)->Unit(benchmark::kMillisecond);

void BM_WholeMatrixIntoOneImage(benchmark::State& state) {
  Session session;
  CrosspointMatrixView& matrix = session.page->matrixHost().matrix();
  QImage image(matrix.size(), QImage::Format_ARGB32_Premultiplied);
  for (auto _ : state) {
    QPainter painter(&image);
    matrix.render(&painter);
  }
  state.counters["width"] = matrix.width();
  state.counters["height"] = matrix.height();
}
BENCHMARK(BM_WholeMatrixIntoOneImage)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace ardvex::ui
