#pragma once

#include <climits>
#include <functional>
#include <memory>
#include <optional>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include <QPointF>
#include <QPointer>
#include <QWidget>

#include "ArdvexApp/ui/matrix/CrosspointMatrixRenderer.h"
#include "ArdvexApp/ui/matrix/MatrixCellKey.h"
#include "platform/scheduler/Scheduler.h"

class QPainter;
class QScrollArea;

namespace ardvex::ui {

class MatrixMixPopoverController;
class MatrixPopoverWindow;

// The routing grid of the Receive and Transmit pages: one painted widget
// for the whole grid, rows are source channels, columns destination
// channels, one cell per crosspoint. It never reads the state object:
// everything it shows arrives in one Config, and everything the user does
// leaves through the Config's callbacks. It keeps only interaction state
// (hover, the paint-drag, the autoscroll timer, the open gain pop-over).
//
// Meant as the widget of a QScrollArea (MatrixScrollViewRenderer): the
// column header stays pinned to the top of the visible area while the rows
// scroll under it. Without a scroll area the header sits at y 0.
//
// An enabled grid takes the focus from Tab (never from a press): the
// keyboard cell is the hovered cell, with its crosshair and ring; the
// arrows move it over the cells in range (Home and End to the row's ends),
// scrolling it into view, Space or Return toggles its patch, and the menu
// key or Shift+F10 opens its gain pop-over. Leaving the focus clears it.
// GUI thread only.
class CrosspointMatrixView : public QWidget {
 public:
  struct Config {
    CrosspointMatrixRenderer::Mode mode = CrosspointMatrixRenderer::Mode::receive;
    std::vector<int> rowChannels;     // channel of each row, top to bottom
    std::vector<int> columnChannels;  // channel of each column, left to right
    double cellWidth = 24;
    double rowHeight = 24;
    double headerHeight = 28;
    // false: the grid shows but takes no clicks, drags or right-clicks and
    // shows no hover colours; hover is still reported.
    bool isEnabled = true;
    // Transmit only: false draws patched cells in the inactive style.
    bool isLive = true;
    int availableColumnCount = INT_MAX;  // column channels above are out of range
    int availableRowCount = INT_MAX;     // row channels above are out of range
    std::unordered_map<MatrixCellKey, double> receiveMixes;  // receive: patched cells, mix scale
    std::unordered_set<MatrixCellKey> otherConnectionMixCells;
    std::unordered_map<int, int> transmitSourcesByOutput;    // transmit: column -> row
    std::unordered_map<int, float> transmitGainsByOutput;    // transmit: column -> 0...1

    std::function<void(std::optional<MatrixCellKey>)> onHover = [](std::optional<MatrixCellKey>) {};
    std::function<void(int row, int column)> onToggle = [](int, int) {};
    std::function<void(int row, int column)> onRequestMix = [](int, int) {};  // carried, never called here
    std::function<void(int row, int column, double mix)> onSetMix = [](int, int, double) {};
    std::function<void(int row, int column)> onRemoveReceive = [](int, int) {};

    // The data fields; geometry counts as equal within 0.25 px. Callbacks
    // are never compared.
    friend bool operator==(const Config& a, const Config& b);
  };

  // The paint-drag in progress: it only adds or only removes on the
  // receive page, by what the mouse-down cell was.
  enum class DragDirection { add, remove };
  struct DragState {
    DragDirection direction = DragDirection::add;
    MatrixCellKey lastVisitedCell;
    QPointF lastLocation;  // as the event gave it, never snapped
    int anchorRow = 0;     // grid position of the mouse-down point
    int anchorColumn = 0;
  };

  // `scheduler` drives the drag's autoscroll timer; it must outlive the view.
  explicit CrosspointMatrixView(platform::Scheduler& scheduler, QWidget* parent = nullptr);
  ~CrosspointMatrixView() override;

  // A Config equal in its data fields only takes the new callbacks and
  // paints nothing; one that differs only in patches repaints the cells
  // whose look changed; any other change repaints the whole view. A new
  // Config never ends a drag, closes the pop-over or clears the hover.
  void setConfig(Config config);
  const Config& config() const { return config_; }

  std::optional<MatrixCellKey> hoveredCell() const { return hoveredCell_; }
  // The host takes the hover away (the pointer went to another pane):
  // clears it without onHover and repaints.
  void clearHoveredCellSilently();

  bool isDragging() const { return drag_.has_value(); }
  bool isAutoscrolling() const { return autoscrollTimer_ != nullptr; }
  // The open gain pop-over's window and cell, when one is open.
  QWidget* mixPopoverWindow() const;
  MatrixMixPopoverController* mixPopoverController() const;
  std::optional<MatrixCellKey> mixPopoverCell() const { return mixPopoverCell_; }

  QSize sizeHint() const override;

 protected:
  bool event(QEvent* event) override;
  void paintEvent(QPaintEvent* event) override;
  void mouseMoveEvent(QMouseEvent* event) override;
  void mousePressEvent(QMouseEvent* event) override;
  void mouseReleaseEvent(QMouseEvent* event) override;
  void leaveEvent(QEvent* event) override;
  void contextMenuEvent(QContextMenuEvent* event) override;
  void keyPressEvent(QKeyEvent* event) override;
  void focusInEvent(QFocusEvent* event) override;
  void focusOutEvent(QFocusEvent* event) override;

 private:

  void paintArea(QPainter& painter, const QRectF& dirty);
  QScrollArea* enclosingScrollArea() const;
  double stickyHeaderY() const;
  bool inStickyHeaderBand(double y) const;
  void observeScrollArea();
  void followStickyHeader();
  void setHoveredCell(std::optional<MatrixCellKey> cell);
  // Moves the keyboard cell by rows and columns over the cells in range.
  void moveKeyboardCell(int rows, int columns);
  void scrollCellIntoView(MatrixCellKey cell);
  void invalidateCrosshair(std::optional<MatrixCellKey> cell);
  void updateCursor(QPointF point);
  void paintDrag(QPointF point);
  // Scrolls the enclosing area by the pointer's overshoot beyond its
  // viewport, clamped to the range; true when it moved.
  bool autoscroll(QPointF globalPoint);
  void startAutoscroll();
  void stopAutoscroll();
  void autoscrollTick();
  void endDrag();
  void showMixPopover(MatrixCellKey cell);
  void closeMixPopover();

  platform::Scheduler& scheduler_;
  Config config_;
  std::optional<MatrixCellKey> hoveredCell_;
  std::optional<DragState> drag_;
  std::unique_ptr<platform::Scheduler::Timer> autoscrollTimer_;  // 30 ms while a held drag scrolls
  std::optional<QPointF> lastDragGlobal_;  // the latest drag step, replayed by the timer
  QPointer<MatrixPopoverWindow> mixPopover_;
  std::optional<MatrixCellKey> mixPopoverCell_;
  QPointer<MatrixMixPopoverController> mixPopoverController_;
  double lastStickyHeaderY_ = 0;
  QPointer<QScrollArea> observedScrollArea_;
  QMetaObject::Connection scrollConnection_;
};

}  // namespace ardvex::ui
