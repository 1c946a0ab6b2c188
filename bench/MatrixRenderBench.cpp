// The crosspoint matrix's painting, offscreen: the whole 128 x 128 grid
// painted into one image (patches on the diagonal, other connections'
// cells beside them, the last columns out of range), and a levels-only
// Config (every patch's gain moved) with the area it dirties and the cost
// of painting just that area.

#include <benchmark/benchmark.h>

#include <QApplication>
#include <QImage>
#include <QPainter>

#include "ArdvexApp/ui/matrix/CrosspointMatrixGeometry.h"
#include "ArdvexApp/ui/matrix/CrosspointMatrixView.h"
#include "platform/scheduler/FakeScheduler.h"
#include "bench/BenchWidgetsApplication.h"

namespace ardvex::ui {
namespace {

CrosspointMatrixView::Config fullGrid(double level) {
  CrosspointMatrixView::Config config;
  for (int c = 1; c <= 128; ++c) {
    config.rowChannels.push_back(c);
    config.columnChannels.push_back(c);
    config.receiveMixes[{c, c}] = level;
    config.otherConnectionMixCells.insert({c, 129 - c});
  }
  config.availableColumnCount = 120;
  return config;
}

// The grid at its whole size, and an image as large.
struct PaintedGrid {
  PaintedGrid() : view((ardvex::bench::ensureWidgetsApplication(), scheduler)) {
    view.setConfig(fullGrid(5));
    view.resize(matrixContentSize(view.config()));
    image = QImage(view.size(), QImage::Format_ARGB32_Premultiplied);
  }
  platform::FakeScheduler scheduler;
  CrosspointMatrixView view;
  QImage image;
};

void BM_WholeMatrixIntoImage(benchmark::State& state) {
  PaintedGrid grid;
  CrosspointMatrixView& view = grid.view;
  QImage& image = grid.image;
  for (auto _ : state) {
    view.render(&image);
    benchmark::DoNotOptimize(image.constBits());
  }
  state.counters["pixels"] = double(view.width()) * view.height();
}
BENCHMARK(BM_WholeMatrixIntoImage)->Unit(benchmark::kMillisecond);

// Every patch's level changes: the Config applies, and only the 128 patched
// cells are painted again.
void BM_LevelsOnlyRepaint(benchmark::State& state) {
  PaintedGrid grid;
  CrosspointMatrixView& view = grid.view;
  QImage& image = grid.image;
  const CrosspointMatrixView::Config levels[2] = {fullGrid(7), fullGrid(5)};
  double dirtyArea = 0;
  int tick = 0;
  for (auto _ : state) {
    const auto& next = levels[tick++ % 2];
    const QRegion dirty = changedCellsRegion(view.config(), next);
    view.setConfig(next);
    view.render(&image, dirty.boundingRect().topLeft(), dirty);
    dirtyArea = 0;
    for (const QRect& r : dirty) dirtyArea += double(r.width()) * r.height();
  }
  state.counters["dirtyPixels"] = dirtyArea;
  state.counters["dirtyShare"] = dirtyArea / (double(view.width()) * view.height());
}
BENCHMARK(BM_LevelsOnlyRepaint)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace ardvex::ui
