#pragma once

#include <QPointF>
#include <QSizeF>
#include <QWheelEvent>

namespace ardvex::ui {

// How far one wheel event scrolls a view of the matrix pane: the device's
// pixels where it gives them (touchpads), else one `step` per notch, a
// row down and a column across. The crosspoint grid and the channel-labels
// panel beside it both scroll by this, with the grid's row height, so one
// notch moves them alike.
inline QPointF matrixWheelPixels(const QWheelEvent& event, QSizeF step) {
  if (!event.pixelDelta().isNull()) return QPointF(event.pixelDelta());
  const QPointF notches = QPointF(event.angleDelta()) / QWheelEvent::DefaultDeltasPerStep;
  return QPointF(notches.x() * step.width(), notches.y() * step.height());
}

}  // namespace ardvex::ui
