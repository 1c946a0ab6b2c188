#pragma once

#include <cstddef>
#include <functional>
#include <utility>

#include <QRectF>
#include <QWidget>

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

// A panel over its rows view type: Configs go to the rows, then the frame
// lays out or repaints its header when the row count or collapsed state
// changed. The pointer over the frame clears the matrix's hover.
template <typename Rows>
class ConnectionPanel : public ConnectionPanelView {
 public:
  using Config = typename Rows::Config;
  explicit ConnectionPanel(QWidget* parent = nullptr) : ConnectionPanel(new Rows, parent) {}

  void setConfig(Config config) {
    const size_t count = rows_->connections().size();
    const bool collapsed = rows_->isCollapsed();
    rows_->setConfig(std::move(config));
    configForwarded(count, collapsed);
  }
  const Config& config() const { return rows_->config(); }
  Rows& rows() { return *rows_; }

 private:
  ConnectionPanel(Rows* rows, QWidget* parent) : ConnectionPanelView(rows, parent), rows_(rows) {
    onPointerOver = [this] { rows_->config().onClearMatrixHover(); };
  }
  Rows* rows_;
};

}  // namespace ardvex::ui
