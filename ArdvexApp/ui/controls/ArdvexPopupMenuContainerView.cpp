/*
 * Paints a rounded backdrop and keeps the row widget sized and scrolled inside it. The options,
 * row height and selected value live in the list and are read here when the panel resizes or
 * scrolls to the selection. So the list must be filled before the resize, and the resize must come
 * before scrollToSelection, because the scroll range follows from the list's height.
 */
#include "ArdvexApp/ui/controls/ArdvexPopupMenuContainerView.h"

#include <algorithm>
#include <cmath>

#include <QPainter>
#include <QScrollArea>
#include <QScrollBar>

#include "ArdvexApp/ui/controls/ArdvexPopupMenuListView.h"
#include "ArdvexApp/ui/controls/ViewPalette.h"
#include "ArdvexApp/ui/controls/RoundedPanel.h"

namespace ardvex::ui {

ArdvexPopupMenuContainerView::ArdvexPopupMenuContainerView(QWidget* parent)
    : QWidget(parent), scrollArea_(new QScrollArea(this)), list_(new ArdvexPopupMenuListView) {
  scrollArea_->setFrameShape(QFrame::NoFrame);
  scrollArea_->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  scrollArea_->setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
  // The list keeps the size resizeEvent gives it; a resizable area would impose its own.
  scrollArea_->setWidgetResizable(false);
  scrollArea_->viewport()->setAutoFillBackground(false);
  scrollArea_->setWidget(list_);
  // setWidget turns the background filling on; the rows paint on the backdrop.
  list_->setAutoFillBackground(false);
}

void ArdvexPopupMenuContainerView::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  paintRoundedPanel(painter, QRectF(rect()), 6, ViewPalette::headerBand(), ViewPalette::hairline());
}

void ArdvexPopupMenuContainerView::resizeEvent(QResizeEvent* event) {
  QWidget::resizeEvent(event);
  scrollArea_->setGeometry(rect().adjusted(1, 1, -1, -1));
  const int rowsHeight = static_cast<int>(std::ceil(list_->rowHeight() * static_cast<double>(list_->options().size())));
  // The taller of the area and the rows wins: 13 rows of 24 px need 312 px, so in a 286 px area
  // the list scrolls by 26 px.
  list_->resize(std::max(scrollArea_->viewport()->width(), 0), std::max(scrollArea_->height(), rowsHeight));
}

void ArdvexPopupMenuContainerView::scrollToSelection() {
  const auto& options = list_->options();
  const auto match = std::find_if(options.begin(), options.end(), [this](const PopupOption& option) {
    return std::abs(option.value - list_->selectedValue()) < 0.01;
  });
  if (match == options.end()) return;
  const double index = static_cast<double>(match - options.begin());
  const double rowHeight = list_->rowHeight();
  const double clipHeight = scrollArea_->viewport()->height();
  // Row 20 at 24 px in a 286 px viewport gives 480 - 143 + 12 = 349. Early rows would go negative
  // and stop at 0; the scroll bar itself limits values past its end.
  const double y = std::max(rowHeight * index - clipHeight / 2 + rowHeight / 2, 0.0);
  scrollArea_->verticalScrollBar()->setValue(static_cast<int>(std::lround(y)));
}

}  // namespace ardvex::ui
