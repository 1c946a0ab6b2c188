#pragma once

#include <optional>

#include <QPointF>
#include <QWidget>

#include "ArdvexApp/ui/connections/ConnectionsTableConfig.h"

class QScrollArea;

namespace ardvex::ui {

class ConnectionsTableRowsView;

// The connections table: a painted header over a scroll area holding the
// rows widget. The header is 28 px high while every title fits its column
// on one line, and as high as the most lines a narrower column sets its
// title in. The header sizes a column by the divider at its right
// edge (never the last column, the bitrate or the status) and reorders
// columns by a sideways drag; both report through the Config and keep the
// change in the current Config until the page replaces it. A new Config
// never interrupts a gesture. GUI thread only.
class ConnectionsTableView : public QWidget {
 public:
  static constexpr int kLeastHeaderHeight = 28;
  static constexpr double kDividerHalfWidth = 8;
  static constexpr double kReorderThreshold = 4;

  struct DragMode {
    enum class Kind { idle, resize, reorderPotential, reorderActive } kind = Kind::idle;
    ConnectionColumn column = ConnectionColumn::name;
    double startX = 0;
    double startWidth = 0;
    int columnIndex = 0;
    double currentX = 0;
    int dropIndex = 0;
  };

  explicit ConnectionsTableView(QWidget* parent = nullptr);

  const ConnectionsTableConfig& config() const { return config_; }
  // Applied in full each time, equal or not.
  void setConfig(ConnectionsTableConfig config);

  ConnectionsTableRowsView& rowsView() { return *rows_; }
  QScrollArea& scrollArea() { return *scroll_; }
  const DragMode& dragMode() const { return drag_; }
  int headerHeight() const { return headerHeight_; }
  double horizontalOffset() const { return horizontalOffset_; }

  ColumnOrder displayedOrder() const;
  double effectiveWidth(ConnectionColumn column) const;
  // Insertion slot for a pointer at view x: the first column whose midpoint
  // lies right of it, else the column count.
  int dropIndexAt(double viewX) const;
  QString headerToolTip(double viewX) const;
  // The rows need a vertical scroller when they are taller than the
  // visible height plus half a point.
  static bool needsVerticalScroller(double visibleHeight, size_t rowCount);
  // The order after dropping the column at `from` into slot `dropIndex`.
  static ColumnOrder reordered(ColumnOrder order, int from, int dropIndex);

 protected:
  void paintEvent(QPaintEvent* event) override;
  void resizeEvent(QResizeEvent* event) override;
  void mousePressEvent(QMouseEvent* event) override;
  void mouseMoveEvent(QMouseEvent* event) override;
  void mouseReleaseEvent(QMouseEvent* event) override;
  bool event(QEvent* event) override;

 private:
  void applyConfig();
  int headerHeightForWidths() const;
  void layoutRows();
  void focusRowsIfWindowIdle();
  std::optional<ConnectionColumn> resizeHandleAt(double viewX) const;
  void updateHoverCursor(double viewX, double viewY);

  ConnectionsTableConfig config_;
  QScrollArea* scroll_;
  ConnectionsTableRowsView* rows_;
  DragMode drag_;
  double horizontalOffset_ = 0;
  int headerHeight_ = kLeastHeaderHeight;
};

}  // namespace ardvex::ui
