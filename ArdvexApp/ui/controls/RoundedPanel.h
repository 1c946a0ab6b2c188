#pragma once

#include <QColor>
#include <QRectF>

class QPainter;

namespace ardvex::ui {

// The look every painted control shares: a rounded rectangle on `bounds`
// inset by 0.25 px (so a 0.5 px outline lands on whole pixels' edges),
// filled, then outlined. A radius of half the height makes a pill.
void paintRoundedPanel(QPainter& painter, QRectF bounds, double radius, const QColor& fill, const QColor& outline,
                       double outlineWidth = 0.5);

}  // namespace ardvex::ui
