/*
 * Paints the header band of the connections table, with its titles, dividers and drag feedback,
 * and hosts the rows in a scroll area below it. A Config enters through setConfig, and applyConfig
 * settles the header height, hands the rows the resolved order and widths, then has layoutRows
 * size them. Column geometry is summed from displayedOrder and effectiveWidth, less
 * horizontalOffset_ in view coordinates, so painting and hit tests agree. A press on the header
 * sets drag_, moves advance it and the release ends it. Both kinds of drag edit config_ and run
 * applyConfig before the change callback is called.
 */
#include "ArdvexApp/ui/connections/ConnectionsTableView.h"

#include <algorithm>
#include <cmath>

#include <QFontMetricsF>
#include <QHelpEvent>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>
#include <QPointer>
#include <QScrollArea>
#include <QScrollBar>
#include <QTextDocument>
#include <QTimer>
#include <QToolTip>

#include "ArdvexApp/ui/connections/ConnectionsTableRowsView.h"
#include "ArdvexApp/ui/controls/KeyedRowsScrollArea.h"
#include "ArdvexApp/ui/controls/ViewFonts.h"
#include "ArdvexApp/ui/controls/ViewPalette.h"

namespace ardvex::ui {

namespace {

// Columns refused here get no resize handle at their right edge, so a press there falls through to
// a reorder.
bool isResizable(ConnectionColumn c) { return c != ConnectionColumn::encoderBitRate && c != ConnectionColumn::status; }

}  // namespace

ConnectionsTableView::ConnectionsTableView(QWidget* parent)
    : QWidget(parent), scroll_(new KeyedRowsScrollArea(this)), rows_(new ConnectionsTableRowsView) {
  // Without tracking, moves arrive only while a button is down and the hover cursor would not
  // follow the pointer.
  setMouseTracking(true);
  scroll_->setFrameShape(QFrame::NoFrame);
  // Not a stop of Tab: the rows are, with their keyboard cell.
  scroll_->setFocusPolicy(Qt::NoFocus);
  // The rows widget keeps the size layoutRows gives it; the scroll area must not stretch it.
  scroll_->setWidgetResizable(false);
  scroll_->setHorizontalScrollBarPolicy(Qt::ScrollBarAsNeeded);
  scroll_->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  scroll_->viewport()->setAutoFillBackground(false);
  scroll_->setAutoFillBackground(false);
  // The rows are created without a parent; setWidget makes the scroll area their owner.
  scroll_->setWidget(rows_);
  // The header lies outside the scroll area, so it does not scroll by itself: the offset is kept
  // here and the band repainted to stay above its columns.
  QObject::connect(scroll_->horizontalScrollBar(), &QScrollBar::valueChanged, this, [this](int value) {
    const double previous = horizontalOffset_;
    horizontalOffset_ = value;
    if (std::abs(horizontalOffset_ - previous) > 0.25) update(0, 0, width(), headerHeight_);
  });
  applyConfig();
}

void ConnectionsTableView::setConfig(ConnectionsTableConfig config) {
  // Compared before config_ is overwritten. applyConfig repaints this widget only when the header
  // height changes, so a new order or width at the same height needs the update below.
  const bool headerMoved = config.columnOrder != config_.columnOrder || config.columnWidths != config_.columnWidths ||
                           config.rows.connections.size() != config_.rows.connections.size();
  config_ = std::move(config);
  applyConfig();
  if (headerMoved) update();
}

ColumnOrder ConnectionsTableView::displayedOrder() const { return normalizeColumnOrder(config_.columnOrder); }

double ConnectionsTableView::effectiveWidth(ConnectionColumn column) const {
  return effectiveColumnWidth(column, config_.columnWidths);
}

// Takes the column whose title wraps into the most lines. With a line spacing of 15, two lines
// give 2 * 15 + 10 = 40, unless kLeastHeaderHeight is larger.
int ConnectionsTableView::headerHeightForWidths() const {
  qsizetype lines = 1;
  for (ConnectionColumn c : allConnectionColumns())
    lines = std::max(lines, headerTitleLines(c, effectiveWidth(c)).size());
  static const double lineSpacing = QFontMetricsF(ViewFonts::title()).lineSpacing();
  return std::max(kLeastHeaderHeight, static_cast<int>(std::ceil(static_cast<double>(lines) * lineSpacing + 10)));
}

void ConnectionsTableView::applyConfig() {
  // A column narrower than its title sets it in more lines: the header
  // grows to hold the most any column needs.
  const int header = headerHeightForWidths();
  if (header != headerHeight_) {
    headerHeight_ = header;
    update();
  }
  // A copy, so config_.rows stays as it was given. The rows receive an already normalized order
  // and a width for each column, and need not resolve either themselves.
  ConnectionsTableRowsConfig rows = config_.rows;
  rows.order = displayedOrder();
  rows.widths.clear();
  for (ConnectionColumn c : allConnectionColumns()) rows.widths[rawValue(c)] = effectiveWidth(c);
  rows_->setConfig(std::move(rows));
  layoutRows();
  // Runs once control is back in the event loop, so visibility and focus are judged then. The
  // guarded pointer covers a view deleted in between.
  QTimer::singleShot(0, this, [self = QPointer<ConnectionsTableView>(this)] {
    if (self) self->focusRowsIfWindowIdle();
  });
}

// Takes the focus only when the window has no focus widget or is that widget itself, so a new
// Config does not pull the keyboard out of another control.
void ConnectionsTableView::focusRowsIfWindowIdle() {
  QWidget* top = window();
  if (!top || !isVisible()) return;
  QWidget* focus = top->focusWidget();
  if (!focus || focus == top) rows_->setFocus(Qt::OtherFocusReason);
}

bool ConnectionsTableView::needsVerticalScroller(double visibleHeight, size_t rowCount) {
  return visibleHeight + 0.5 < static_cast<double>(rowCount) * ConnectionsTableRowsView::kRowHeight;
}

void ConnectionsTableView::layoutRows() {
  const double visible = std::max(0, height() - headerHeight_);
  const size_t count = rows_->config().connections.size();
  const auto policy = needsVerticalScroller(visible, count) ? Qt::ScrollBarAlwaysOn : Qt::ScrollBarAlwaysOff;
  // Settled before the sizes below, which depend on whether the vertical bar is shown.
  if (scroll_->verticalScrollBarPolicy() != policy) scroll_->setVerticalScrollBarPolicy(policy);
  scroll_->setGeometry(0, headerHeight_, width(), static_cast<int>(visible));
  double total = 0;
  for (ConnectionColumn c : displayedOrder()) total += effectiveWidth(c);
  const QSize viewport = scroll_->maximumViewportSize() -
                         QSize(policy == Qt::ScrollBarAlwaysOn ? scroll_->verticalScrollBar()->sizeHint().width() : 0, 0);
  const int w = std::max(static_cast<int>(std::ceil(total)), viewport.width());
  // An empty table still gets the height of one row. Three rows need 72, but in a viewport of 300
  // the widget is made 300 high; the horizontal bar's height comes off only when the columns are
  // wider than the viewport.
  const int h = std::max(ConnectionsTableRowsView::kRowHeight * std::max<int>(1, static_cast<int>(count)),
                         viewport.height() - (total > viewport.width() ? scroll_->horizontalScrollBar()->sizeHint().height() : 0));
  rows_->resize(w, h);
}

void ConnectionsTableView::resizeEvent(QResizeEvent*) { layoutRows(); }

void ConnectionsTableView::paintEvent(QPaintEvent* event) {
  QPainter painter(this);
  painter.fillRect(event->rect(), ViewPalette::background());
  const QRectF header(0, 0, width(), headerHeight_);
  painter.fillRect(header, ViewPalette::headerBand());
  const ColumnOrder order = displayedOrder();
  const QFontMetricsF metrics(ViewFonts::title());
  // Wraps the title to the cell's width and centres the lines as a block: two lines of 15 in a
  // header of 40 start at 20 - 15 = 5. A line still too wide for the cell less its margins is cut
  // with an ellipsis. The dragged column's ghost uses it too.
  const auto drawTitle = [&](ConnectionColumn c, const QRectF& cell, const QColor& color) {
    painter.setFont(ViewFonts::title());
    painter.setPen(color);
    const QStringList lines = headerTitleLines(c, cell.width());
    const double top = cell.center().y() - static_cast<double>(lines.size()) * metrics.lineSpacing() / 2;
    const QRectF room = cell.adjusted(kHeaderTitleMargin, 0, -kHeaderTitleMargin, 0);
    for (qsizetype i = 0; i < lines.size(); ++i) {
      const QRectF line(room.left(), top + static_cast<double>(i) * metrics.lineSpacing(), room.width(),
                        metrics.lineSpacing());
      painter.drawText(line, Qt::AlignCenter | Qt::TextSingleLine,
                       metrics.elidedText(lines[i], Qt::ElideRight, line.width()));
    }
  };
  double left = 0;
  for (ConnectionColumn c : order) {
    const double w = effectiveWidth(c);
    drawTitle(c, QRectF(left - horizontalOffset_, 0, w, headerHeight_), ViewPalette::titleText());
    left += w;
  }
  painter.setPen(QPen(ViewPalette::hairline(), 0.5));
  left = 0;
  for (size_t i = 0; i + 1 < order.size(); ++i) {
    left += effectiveWidth(order[i]);
    // Snapped to a whole pixel, then moved by half the pen's width: a line at 100.25 covers 100.0
    // to 100.5, and does not blur across pixels as the header scrolls.
    const double x = std::floor(left - horizontalOffset_) + 0.25;
    painter.drawLine(QPointF(x, 0), QPointF(x, headerHeight_));
  }
  painter.drawLine(QPointF(0, headerHeight_ + 0.25), QPointF(width(), headerHeight_ + 0.25));

  painter.setRenderHint(QPainter::Antialiasing);
  painter.setPen(QPen(ViewPalette::hairline(), 1));
  painter.setBrush(Qt::NoBrush);
  painter.drawRoundedRect(QRectF(rect()).adjusted(0.25, 0.25, -0.25, -0.25), 6, 6);

  if (drag_.kind == DragMode::Kind::reorderActive) {
    // Sums the widths before the drop index, so index 0 puts the line at the left edge of the
    // first column and an index equal to the count puts it after the last.
    double dropX = 0;
    for (int i = 0; i < std::min<int>(drag_.dropIndex, static_cast<int>(order.size())); ++i)
      dropX += effectiveWidth(order[static_cast<size_t>(i)]);
    dropX = std::floor(dropX - horizontalOffset_);
    const double lineHeight =
        std::max<double>(height(), headerHeight_ + ConnectionsTableRowsView::kRowHeight *
                                                       std::max<int>(1, static_cast<int>(config_.rows.connections.size())));
    painter.fillRect(QRectF(dropX - 1, 0, 2, lineHeight), ViewPalette::accent());
    const double w = effectiveWidth(drag_.column);
    // The ghost is centred on the pointer, which is already in view coordinates, so the scroll
    // offset is not subtracted.
    const QRectF cell(drag_.currentX - w / 2, 0, w, headerHeight_);
    painter.setPen(Qt::NoPen);
    painter.setBrush(QColor::fromRgbF(0, 0, 0, 0.55f));
    painter.drawRoundedRect(cell, 4, 4);
    painter.setPen(QPen(withAlpha(ViewPalette::accent(), 0.9), 1));
    painter.setBrush(Qt::NoBrush);
    painter.drawRoundedRect(cell.adjusted(0.5, 0.5, -0.5, -0.5), 4, 4);
    drawTitle(drag_.column, cell, ViewPalette::secondaryTitleText());
  }
}

// Returns the column to the left of the divider, the one a drag would resize. The last column has
// no handle, and where two handles overlap the left one wins.
std::optional<ConnectionColumn> ConnectionsTableView::resizeHandleAt(double viewX) const {
  const ColumnOrder order = displayedOrder();
  double right = 0;
  for (size_t i = 0; i + 1 < order.size(); ++i) {
    right += effectiveWidth(order[i]);
    if (!isResizable(order[i])) continue;
    if (std::abs(right - horizontalOffset_ - viewX) <= kDividerHalfWidth) return order[i];
  }
  return std::nullopt;
}

// The slot changes at each column's middle. With widths 100 and 80, x below 50 gives 0, from 50 to
// below 140 gives 1, and from 140 on gives 2, the slot after the last column.
int ConnectionsTableView::dropIndexAt(double viewX) const {
  const double x = viewX + horizontalOffset_;
  const ColumnOrder order = displayedOrder();
  double left = 0;
  for (size_t i = 0; i < order.size(); ++i) {
    const double w = effectiveWidth(order[i]);
    if (left + w / 2 > x) return static_cast<int>(i);
    left += w;
  }
  return static_cast<int>(order.size());
}

// dropIndex counts slots with the moved column still in place, so a move to the right loses one
// once it is erased. Moving A in A B C D to slot 2 inserts at 1 and gives B A C D; slots 0 and 1
// leave the order unchanged. `from` must be a valid index.
ColumnOrder ConnectionsTableView::reordered(ColumnOrder order, int from, int dropIndex) {
  const ConnectionColumn moved = order[static_cast<size_t>(from)];
  order.erase(order.begin() + from);
  const int insert = std::clamp(from < dropIndex ? dropIndex - 1 : dropIndex, 0, static_cast<int>(order.size()));
  order.insert(order.begin() + insert, moved);
  return order;
}

// Empty past the last column. updateHoverCursor also relies on that emptiness to choose between
// the pointing hand and the plain cursor.
QString ConnectionsTableView::headerToolTip(double viewX) const {
  const double x = viewX + horizontalOffset_;
  double left = 0;
  for (ConnectionColumn c : displayedOrder()) {
    const double w = effectiveWidth(c);
    if (left <= x && x < left + w) return columnHeaderTooltip(c, config_.rows.udpMatchUnavailable);
    left += w;
  }
  return {};
}

void ConnectionsTableView::updateHoverCursor(double viewX, double viewY) {
  // During a drag the cursor belongs to the press and move handlers.
  if (drag_.kind != DragMode::Kind::idle) return;
  if (viewY < 0 || viewY >= headerHeight_) {
    unsetCursor();
    return;
  }
  if (resizeHandleAt(viewX)) setCursor(Qt::SizeHorCursor);
  else if (!headerToolTip(viewX).isEmpty()) setCursor(Qt::PointingHandCursor);
  else unsetCursor();
}

void ConnectionsTableView::mousePressEvent(QMouseEvent* event) {
  const QPointF p = event->position();
  if (p.y() < 0 || p.y() >= headerHeight_ || event->button() != Qt::LeftButton) {
    QWidget::mousePressEvent(event);
    return;
  }
  // Handles are tested before columns, since a handle's reach overlaps the columns on both sides
  // of its divider.
  if (auto column = resizeHandleAt(p.x())) {
    drag_ = DragMode{DragMode::Kind::resize, *column, p.x(), effectiveWidth(*column)};
    setCursor(Qt::SizeHorCursor);
    update();
    return;
  }
  const double x = p.x() + horizontalOffset_;
  const ColumnOrder order = displayedOrder();
  double left = 0;
  for (size_t i = 0; i < order.size(); ++i) {
    const double w = effectiveWidth(order[i]);
    if (left <= x && x < left + w) {
      // Only a candidate so far: the column starts moving once the pointer passes
      // kReorderThreshold, so a plain click changes nothing.
      drag_ = DragMode{DragMode::Kind::reorderPotential, order[i], p.x(), 0, static_cast<int>(i)};
      update();
      return;
    }
    left += w;
  }
  QWidget::mousePressEvent(event);
}

void ConnectionsTableView::mouseMoveEvent(QMouseEvent* event) {
  const QPointF p = event->position();
  switch (drag_.kind) {
    case DragMode::Kind::idle:
      updateHoverCursor(p.x(), p.y());
      QWidget::mouseMoveEvent(event);
      return;
    case DragMode::Kind::resize: {
      // Measured from the width and position at the press, so rounding does not build up over the
      // moves. A start of 120 dragged from 300 to 330.4 gives 150; headerFitWidth is the floor
      // before rounding.
      const double width =
          std::round(std::max(headerFitWidth(drag_.column), drag_.startWidth + (p.x() - drag_.startX)));
      config_.columnWidths[rawValue(drag_.column)] = width;
      applyConfig();
      update();
      // Reported on each move of the drag, so the release has nothing left to report for a resize.
      config_.onColumnWidthsChange(config_.columnWidths);
      return;
    }
    case DragMode::Kind::reorderPotential:
      // Tested only while the drag is a candidate: once active, returning near the start does not
      // cancel it.
      if (std::abs(p.x() - drag_.startX) <= kReorderThreshold) return;
      [[fallthrough]];
    case DragMode::Kind::reorderActive:
      setCursor(Qt::ClosedHandCursor);
      drag_.kind = DragMode::Kind::reorderActive;
      drag_.currentX = p.x();
      drag_.dropIndex = dropIndexAt(p.x());
      update();
      return;
  }
}

void ConnectionsTableView::mouseReleaseEvent(QMouseEvent* event) {
  if (drag_.kind == DragMode::Kind::reorderActive) {
    config_.columnOrder = reordered(displayedOrder(), drag_.columnIndex, drag_.dropIndex);
    // Cleared before the layout and the callback, so a repaint or a setConfig they lead to no
    // longer finds a drag under way.
    drag_ = DragMode{};
    applyConfig();
    update();
    config_.onColumnOrderChange(config_.columnOrder);
  }
  drag_ = DragMode{};
  unsetCursor();
  updateHoverCursor(event->position().x(), event->position().y());
  update();
}

bool ConnectionsTableView::event(QEvent* event) {
  if (event->type() == QEvent::ToolTip) {
    auto* help = static_cast<QHelpEvent*>(event);
    const QString text = help->pos().y() < headerHeight_ ? headerToolTip(help->pos().x()) : QString();
    if (text.isEmpty()) QToolTip::hideText();
    else QToolTip::showText(help->globalPos(), Qt::convertFromPlainText(text, Qt::WhiteSpaceNormal), this);
    return true;
  }
  return QWidget::event(event);
}

}  // namespace ardvex::ui
