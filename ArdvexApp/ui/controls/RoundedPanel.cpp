/*
 * Fills and strokes one and the same path, so the outline is centred on the fill's edge.
 */
#include "ArdvexApp/ui/controls/RoundedPanel.h"

#include <QPainter>
#include <QPainterPath>

namespace ardvex::ui {

void paintRoundedPanel(QPainter& painter, QRectF bounds, double radius, const QColor& fill, const QColor& outline,
                       double outlineWidth) {
  QPainterPath path;
  path.addRoundedRect(bounds.adjusted(0.25, 0.25, -0.25, -0.25), radius, radius);
  // Antialiasing stays on in the caller's painter afterwards, as nothing is saved or restored
  // here.
  painter.setRenderHint(QPainter::Antialiasing);
  painter.fillPath(path, fill);
  painter.strokePath(path, QPen(outline, outlineWidth));
}

}  // namespace ardvex::ui
