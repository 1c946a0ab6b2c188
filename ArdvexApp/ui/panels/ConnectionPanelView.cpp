#include "ArdvexApp/ui/panels/ConnectionPanelView.h"

#include <QHelpEvent>
#include <QPainter>
#include <QPainterPath>
#include <QScrollArea>
#include <QScrollBar>
#include <algorithm>
#include <cmath>

#include "ArdvexApp/ui/controls/KeyedRowsScrollArea.h"
#include "ArdvexApp/ui/controls/ViewFonts.h"
#include "ArdvexApp/ui/controls/ViewPalette.h"
#include "ArdvexApp/ui/panels/ConnectionPanelRowsView.h"

namespace ardvex::ui {

namespace {


}  // namespace

ConnectionPanelView::ConnectionPanelView(ConnectionPanelRowsView* rows, QWidget* parent)
    : QWidget(parent), rows_(rows), scrollArea_(new KeyedRowsScrollArea(this)) {
  setMouseTracking(true);
  scrollArea_->setFrameShape(QFrame::NoFrame);
  // Not a stop of Tab: the rows are.
  scrollArea_->setFocusPolicy(Qt::NoFocus);
  scrollArea_->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  scrollArea_->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  scrollArea_->setWidgetResizable(false);
  // No background of its own: the rows paint every pixel they cover.
  scrollArea_->viewport()->setAutoFillBackground(false);
  scrollArea_->setAutoFillBackground(false);
  scrollArea_->setWidget(rows_);
}

void ConnectionPanelView::layoutPanel() {
  const double available = std::max(0.0, height() - kRowsTop);
  const size_t count = rows_->connections().size();
  const bool needsScroller = available + 0.5 < static_cast<double>(count) * ConnectionPanelRowsView::kRowHeight;
  const Qt::ScrollBarPolicy policy = needsScroller ? Qt::ScrollBarAlwaysOn : Qt::ScrollBarAlwaysOff;
  if (scrollArea_->verticalScrollBarPolicy() != policy) scrollArea_->setVerticalScrollBarPolicy(policy);
  scrollArea_->setGeometry(0, static_cast<int>(kRowsTop), width(), static_cast<int>(available));
  const QSize content = scrollArea_->maximumViewportSize() -
                        QSize(needsScroller ? scrollArea_->verticalScrollBar()->sizeHint().width() : 0, 0);
  const double documentHeight =
      std::max(static_cast<double>(content.height()),
               static_cast<double>(std::max<size_t>(count, 1)) * ConnectionPanelRowsView::kRowHeight);
  const QSize rowsSize(std::max(content.width(), width()), static_cast<int>(std::ceil(documentHeight)));
  if (rows_->size() != rowsSize) rows_->resize(rowsSize);
}

void ConnectionPanelView::configForwarded(size_t previousCount, bool previousCollapsed) {
  if (rows_->connections().size() != previousCount) layoutPanel();
  if (rows_->isCollapsed() != previousCollapsed) update(QRect(0, 0, width(), static_cast<int>(kRowsTop) + 1));
}

void ConnectionPanelView::resizeEvent(QResizeEvent* event) {
  QWidget::resizeEvent(event);
  layoutPanel();
}

void ConnectionPanelView::paintEvent(QPaintEvent* event) {
  QPainter painter(this);
  const double w = width();
  painter.fillRect(event->rect(), ViewPalette::background());
  painter.fillRect(QRectF(0, 0, w, kTitleHeight), ViewPalette::background());
  painter.setFont(ViewFonts::title());
  const QFontMetricsF metrics(ViewFonts::title());
  const QRectF titleRect(10, 0, std::max(0.0, w - 20), kTitleHeight);
  painter.setPen(ViewPalette::titleText());
  painter.drawText(titleRect, Qt::AlignLeft | Qt::AlignVCenter | Qt::TextSingleLine,
                   metrics.elidedText(QStringLiteral("Connection"), Qt::ElideRight, titleRect.width()));

  const QRectF header(0, kTitleHeight, w, kHeaderHeight);
  painter.fillRect(header, ViewPalette::headerBand());
  painter.setPen(ViewPalette::secondaryTitleText());
  for (const ConnectionPanelRowsView::HeaderColumn& column : rows_->headerColumns(w)) {
    if (column.width <= 0) continue;
    const QRectF cell(column.x, kTitleHeight, column.width, kHeaderHeight);
    painter.drawText(cell, Qt::AlignHCenter | Qt::AlignVCenter | Qt::TextSingleLine,
                     metrics.elidedText(column.title, Qt::ElideRight, cell.width()));
  }
  painter.setRenderHint(QPainter::Antialiasing, true);
  painter.setPen(QPen(ViewPalette::hairline(), 0.5));
  if (!rows_->isCollapsed()) {
    for (double x : rows_->separators(w)) {
      const double lineX = std::floor(x) + 0.25;
      painter.drawLine(QPointF(lineX, kTitleHeight), QPointF(lineX, kRowsTop));
    }
  }
  drawHeaderSeparator(painter, header);
  QPainterPath outline;
  outline.addRoundedRect(QRectF(rect()).adjusted(0.25, 0.25, -0.25, -0.25), 6, 6);
  painter.setBrush(Qt::NoBrush);
  painter.drawPath(outline);
}

bool ConnectionPanelView::event(QEvent* event) {
  if (event->type() == QEvent::ToolTip) {
    auto* help = static_cast<QHelpEvent*>(event);
    const QRectF header(0, kTitleHeight, width(), kHeaderHeight);
    const QString text = header.contains(help->pos()) ? rows_->columnToolTip(help->pos().x(), width()) : QString();
    answerToolTip(*help, text, this);
    return true;
  }
  return QWidget::event(event);
}

void ConnectionPanelView::enterEvent(QEnterEvent* event) {
  onPointerOver();
  QWidget::enterEvent(event);
}

void ConnectionPanelView::mouseMoveEvent(QMouseEvent* event) {
  onPointerOver();
  QWidget::mouseMoveEvent(event);
}

void ConnectionPanelView::leaveEvent(QEvent* event) {
  onPointerOver();
  QWidget::leaveEvent(event);
}

}  // namespace ardvex::ui
