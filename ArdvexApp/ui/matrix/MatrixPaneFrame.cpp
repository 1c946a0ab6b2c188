/*
 * Stacks a toolbar over a matrix area inside a rounded outline, and calls onMatrixAreaResized when
 * the area's width changes.
 */
#include "ArdvexApp/ui/matrix/MatrixPaneFrame.h"

#include <QEvent>
#include <QPainter>
#include <QPainterPath>
#include <QResizeEvent>
#include <QVBoxLayout>

#include "ArdvexApp/ui/controls/ViewPalette.h"

namespace ardvex::ui {

MatrixPaneFrame::MatrixPaneFrame(QWidget* toolbar, QWidget* matrixArea, QWidget* parent)
    : QWidget(parent), matrixArea_(matrixArea) {
  auto* column = new QVBoxLayout(this);
  // One pixel all round stays the frame's: its outline is never covered.
  column->setContentsMargins(1, 1, 1, 1);
  column->setSpacing(0);
  column->addWidget(toolbar);
  // The stretch of 1 gives the matrix area the height the toolbar leaves.
  column->addWidget(matrixArea, 1);
  matrixArea->installEventFilter(this);
}

bool MatrixPaneFrame::eventFilter(QObject* watched, QEvent* event) {
  if (watched == matrixArea_ && event->type() == QEvent::Resize) {
    auto* resize = static_cast<QResizeEvent*>(event);
    // Cell width depends on the pane's width, so a change of height alone is not reported. The
    // event itself still goes on to the area.
    if (resize->size().width() != resize->oldSize().width()) onMatrixAreaResized();
  }
  return QWidget::eventFilter(watched, event);
}

void MatrixPaneFrame::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  painter.setRenderHint(QPainter::Antialiasing);
  QPainterPath outline;
  // A 0.5 pen reaches 0.25 to each side of its path, so this inset keeps the whole line inside the
  // widget.
  outline.addRoundedRect(QRectF(rect()).adjusted(0.25, 0.25, -0.25, -0.25), 6, 6);
  painter.fillPath(outline, ViewPalette::background());
  painter.setPen(QPen(ViewPalette::hairline(), 0.5));
  painter.drawPath(outline);
}

}  // namespace ardvex::ui
