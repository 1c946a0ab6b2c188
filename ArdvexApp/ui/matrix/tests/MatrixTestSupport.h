#pragma once

// The matrix's test bench: a shown, active window holding the scroll host
// (or a bare matrix view), a fake scheduler for the autoscroll timer, the
// Config's callbacks recorded, mouse events sent straight to the view (a
// move carries the held buttons, as a drag's does), and a spy on the
// regions the view paints.

#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include <QApplication>
#include <QMouseEvent>
#include <QPaintEvent>
#include <QScrollBar>
#include <QTest>

#include "ArdvexApp/ui/controls/tests/ControlsTestSupport.h"
#include "ArdvexApp/ui/matrix/CrosspointMatrixView.h"
#include "ArdvexApp/ui/matrix/MatrixScrollViewRenderer.h"
#include "platform/scheduler/FakeScheduler.h"

namespace ardvex::ui::testing {

using Mode = CrosspointMatrixRenderer::Mode;

inline std::vector<int> channelsFromTo(int first, int last) {
  std::vector<int> list;
  for (int c = first; c <= last; ++c) list.push_back(c);
  return list;
}

// Records every paint region the watched widget receives.
class PaintSpy : public QObject {
 public:
  explicit PaintSpy(QWidget& widget) { widget.installEventFilter(this); }
  QRegion painted;
  int paints = 0;
  void reset() {
    painted = QRegion();
    paints = 0;
  }

 protected:
  bool eventFilter(QObject*, QEvent* event) override {
    if (event->type() == QEvent::Paint) {
      painted += static_cast<QPaintEvent*>(event)->region();
      ++paints;
    }
    return false;
  }
};

// What the view reported, in order.
struct MatrixCalls {
  std::vector<std::pair<int, int>> toggles;
  std::vector<std::optional<MatrixCellKey>> hovers;
  std::vector<std::tuple<int, int, double>> mixes;
  std::vector<std::pair<int, int>> removals;
};

class MatrixBench {
 public:
  // A window of `size` holding the scroll host over `hostFrame` (the whole
  // window when empty).
  explicit MatrixBench(QSize size = QSize(400, 300), QRect hostFrame = QRect()) {
    window = shownHost(QRect(QPoint(100, 100), size));
    host = new MatrixScrollViewRenderer(scheduler, window.get());
    host->setGeometry(hostFrame.isEmpty() ? window->rect() : hostFrame);
    host->show();
    settle();
  }
  ~MatrixBench() {
    delete host;
    window.reset();
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
  }

  // Fields with every callback recorded and the page's offset and hover
  // kept here, as a page keeps them.
  MatrixScrollViewRenderer::Fields fields(Mode mode, int rows, int columns) {
    MatrixScrollViewRenderer::Fields f;
    f.mode = mode;
    f.rowChannels = channelsFromTo(1, rows);
    f.columnChannels = channelsFromTo(1, columns);
    wire(f);
    return f;
  }
  void wire(MatrixScrollViewRenderer::Fields& f) {
    f.verticalOffset = {[this] { return offset; }, [this](const double& v) { offset = v, ++offsetWrites; }};
    f.hoveredCell = {[this] { return hovered; },
                     [this](const std::optional<MatrixCellKey>& h) { hovered = h, calls.hovers.push_back(h); }};
    f.onToggle = [this](int r, int c) { calls.toggles.emplace_back(r, c); };
    f.onSetMix = [this](int r, int c, double v) { calls.mixes.emplace_back(r, c, v); };
    f.onRemoveReceive = [this](int r, int c) { calls.removals.emplace_back(r, c); };
  }
  void apply(const MatrixScrollViewRenderer::Fields& f) {
    host->applyUpdate(f);
    settle();
  }

  CrosspointMatrixView& view() { return host->matrix(); }
  // The centre of the cell at row index i, column index j, in view terms.
  QPointF cellCentre(int i, int j) const {
    const auto& c = host->matrix().config();
    return QPointF(c.cellWidth * (j + 0.5), c.headerHeight + c.rowHeight * (i + 0.5));
  }

  void send(QEvent::Type type, QPointF at, Qt::MouseButton button, Qt::MouseButtons held,
            Qt::KeyboardModifiers modifiers = Qt::NoModifier) {
    QMouseEvent event(type, at, view().mapToGlobal(at), button, held, modifiers);
    QApplication::sendEvent(&view(), &event);
  }
  void press(QPointF at, Qt::MouseButton button = Qt::LeftButton, Qt::KeyboardModifiers modifiers = Qt::NoModifier) {
    send(QEvent::MouseButtonPress, at, button, button, modifiers);
  }
  void dragTo(QPointF at) { send(QEvent::MouseMove, at, Qt::NoButton, Qt::LeftButton); }
  void release(QPointF at) { send(QEvent::MouseButtonRelease, at, Qt::LeftButton, Qt::NoButton); }
  void hover(QPointF at) { send(QEvent::MouseMove, at, Qt::NoButton, Qt::NoButton); }
  void click(QPointF at) {
    press(at);
    release(at);
  }
  // Presses, moves through `path` and releases at its end.
  void drag(QPointF from, const std::vector<QPointF>& path) {
    press(from);
    for (const QPointF& p : path) dragTo(p);
    release(path.empty() ? from : path.back());
  }

  static void settle() {
    for (int i = 0; i < 3; ++i) QApplication::processEvents();
  }

  platform::FakeScheduler scheduler;
  std::unique_ptr<QWidget> window;
  MatrixScrollViewRenderer* host;
  MatrixCalls calls;
  double offset = 0;
  int offsetWrites = 0;
  std::optional<MatrixCellKey> hovered;
};

}  // namespace ardvex::ui::testing
