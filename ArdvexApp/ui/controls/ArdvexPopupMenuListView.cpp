/*
 * Draws choices as rows of one height and turns pointer positions and key steps into a row index.
 * Painting and hit testing both derive from the index and the row height, so there are no widgets
 * per row. Pointer moves and stepHovered share one hovered row, and each continues from where the
 * other left it. A press reports the value through onSelect and leaves the stored selection to the
 * owner.
 */
#include "ArdvexApp/ui/controls/ArdvexPopupMenuListView.h"

#include <algorithm>
#include <cmath>

#include <QApplication>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>

#include "ArdvexApp/ui/controls/ViewPalette.h"

namespace ardvex::ui {

ArdvexPopupMenuListView::ArdvexPopupMenuListView(QWidget* parent) : QWidget(parent) {
  setMouseTracking(true);
  setCursor(Qt::PointingHandCursor);
  setFont(QApplication::font("QMenu"));
}

void ArdvexPopupMenuListView::setOptions(std::vector<PopupOption> options) {
  options_ = std::move(options);
  update();
}

void ArdvexPopupMenuListView::setSelectedValue(double value) {
  selectedValue_ = value;
  update();
}

void ArdvexPopupMenuListView::setRowHeight(double height) {
  rowHeight_ = height;
  update();
}

// The bounds test lets the bottom edge through and the index check settles it: with 13 rows of 24
// px, y = 47 gives row 1, while y = 312 gives index 13 and so no row.
std::optional<int> ArdvexPopupMenuListView::rowIndex(QPointF point) const {
  if (point.x() < 0 || point.y() < 0 || point.x() > width() || point.y() > height() || rowHeight_ <= 0) {
    return std::nullopt;
  }
  const int index = static_cast<int>(std::floor(point.y() / rowHeight_));
  if (index < 0 || index >= static_cast<int>(options_.size())) return std::nullopt;
  return index;
}

// The index must lie inside the options, as it is used unchecked. Options whose values both fall
// within the tolerance of the selected value are both highlighted.
bool ArdvexPopupMenuListView::isHighlighted(int index) const {
  const bool selected = std::abs(options_[static_cast<size_t>(index)].value - selectedValue_) < kSameChoice;
  return selected || (hoveredIndex_ && *hoveredIndex_ == index);
}

void ArdvexPopupMenuListView::paintEvent(QPaintEvent* event) {
  QPainter painter(this);
  painter.setRenderHint(QPainter::Antialiasing);
  const QRectF dirty = QRectF(event->rect());
  for (int i = 0; i < static_cast<int>(options_.size()); ++i) {
    const QRectF row(0, i * rowHeight_, width(), rowHeight_);
    if (!row.intersects(dirty)) continue;
    const bool highlighted = isHighlighted(i);
    if (highlighted) {
      QPainterPath path;
      path.addRoundedRect(row.adjusted(4, 1, -4, -1), 4, 4);
      painter.fillPath(path, ViewPalette::accent());
    }
    const QRectF textRect = row.adjusted(10, 0, -10, 0);
    // The text ends 20 px before the row's right edge: a 118 px row leaves 88 px for the title.
    // The floor at 0 covers rows too narrow for the insets.
    const double textWidth = std::max(textRect.width() - 10, 0.0);
    painter.setPen(highlighted ? QColor(Qt::white) : ViewPalette::primaryText());
    const QString title = fontMetrics().elidedText(options_[static_cast<size_t>(i)].title, Qt::ElideRight,
                                                   static_cast<int>(textWidth));
    painter.drawText(QRectF(textRect.left(), textRect.top(), textWidth, textRect.height()),
                     Qt::AlignLeft | Qt::AlignVCenter, title);
  }
}

void ArdvexPopupMenuListView::mouseMoveEvent(QMouseEvent* event) {
  const std::optional<int> index = rowIndex(event->position());
  // Moves within one row change nothing, so they cost no repaint.
  if (index == hoveredIndex_) return;
  hoveredIndex_ = index;
  update();
}

int ArdvexPopupMenuListView::stepHovered(int delta) {
  const int count = static_cast<int>(options_.size());
  if (count == 0) return -1;
  // Starts one step outside the list, so with no hovered or selected row the first step down lands
  // on row 0 and the first step up on the last row.
  int from = delta > 0 ? -1 : count;
  if (hoveredIndex_) {
    from = *hoveredIndex_;
  } else {
    for (int i = 0; i < count; ++i)
      if (std::abs(options_[static_cast<size_t>(i)].value - selectedValue_) < kSameChoice) {
        from = i;
        break;
      }
  }
  hoveredIndex_ = std::clamp(from + delta, 0, count - 1);
  update();
  return *hoveredIndex_;
}

void ArdvexPopupMenuListView::leaveEvent(QEvent*) {
  // Once the hover is cleared, the next key step starts from the selected row again.
  if (!hoveredIndex_) return;
  hoveredIndex_.reset();
  update();
}

void ArdvexPopupMenuListView::mousePressEvent(QMouseEvent* event) {
  // Accepted even when no row is hit, so the press does not travel on to the parent widget.
  event->accept();
  if (const std::optional<int> index = rowIndex(event->position())) {
    onSelect(options_[static_cast<size_t>(*index)].value);
  }
}

}  // namespace ardvex::ui
