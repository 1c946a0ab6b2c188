#pragma once

#include <QRectF>
#include <QWidget>

#include <functional>

class QScrollArea;

namespace ardvex::ui {

class ConnectionPanelRowsView;

// The frame both connection panels share: the "Connection" title band
// (42 px), the painted column header (28 px) and, from y = 70 down, a
// scroll area holding the panel's rows view. Header titles, separators and
// tooltips come from the rows view, measured for the panel's width; a
// vertical scroller shows only when the rows do not fit. The frame repaints
// when its header changes (collapsing), never for a row's figures.
// GUI thread only.
class ConnectionPanelView : public QWidget {
 public:
  static constexpr double kTitleHeight = 42;
  static constexpr double kHeaderHeight = 28;
  static constexpr double kRowsTop = kTitleHeight + kHeaderHeight;

  QScrollArea& scrollArea() { return *scrollArea_; }
  // Runs the frame's layout now (also on every resize).
  void layoutPanel();

 protected:
  // `rows` becomes the scroll area's widget, owned by it.
  ConnectionPanelView(ConnectionPanelRowsView* rows, QWidget* parent);
  // After a Config reached the rows: lays out when the row count changed,
  // repaints the header when the collapsed state did.
  void configForwarded(size_t previousCount, bool previousCollapsed);
  std::function<void()> onPointerOver = [] {};

  void paintEvent(QPaintEvent* event) override;
  void resizeEvent(QResizeEvent* event) override;
  bool event(QEvent* event) override;
  void enterEvent(QEnterEvent* event) override;
  void mouseMoveEvent(QMouseEvent* event) override;
  void leaveEvent(QEvent* event) override;

 private:
  ConnectionPanelRowsView* rows_;
  QScrollArea* scrollArea_;
};

}  // namespace ardvex::ui
