/*
 * Draws the shell's symbols as strokes into a transparent image, with lengths derived from the
 * point size. drawSymbol() sets up the painter and passes it to the function for the chosen
 * symbol. Those functions rely on its round-capped pen and empty brush, and take the stroke width
 * only to keep their shapes within the size.
 */
#include "ArdvexApp/ui/shell/SymbolGlyphs.h"

#include <cmath>
#include <numbers>

#include <QPainter>
#include <QPainterPath>

namespace ardvex::ui {
namespace {

void drawDial(QPainter& painter, const QPointF& centre, double size, double stroke) {
  const double radius = size * 0.5 - stroke;
  painter.drawEllipse(centre, radius, radius);
  // Ticks on the upper three quarters, like a gain knob's scale.
  for (int i = 0; i <= 8; ++i) {
    // Nine ticks over 270 degrees: i = 0 gives 1.25 pi (lower left), 4 gives 0.5 pi (straight up),
    // 8 gives -0.25 pi (lower right).
    const double angle = std::numbers::pi * (1.25 - 1.5 * i / 8.0);
    // The sine is negated because y grows downwards in the image.
    const QPointF direction(std::cos(angle), -std::sin(angle));
    painter.drawLine(centre + direction * radius * 0.62, centre + direction * radius * 0.78);
  }
  const double pointerAngle = std::numbers::pi * 0.35;
  const QPointF pointer(std::cos(pointerAngle), -std::sin(pointerAngle));
  painter.drawLine(centre, centre + pointer * radius * 0.55);
}

void drawWaveform(QPainter& painter, const QPointF& centre, double size, double stroke) {
  static constexpr double kHeights[] = {0.3, 0.55, 0.85, 1.0, 0.7, 0.45, 0.8, 0.5, 0.25};
  const int bars = int(std::size(kHeights));
  const double pitch = size / bars;
  for (int i = 0; i < bars; ++i) {
    const double x = centre.x() - size * 0.5 + pitch * (i + 0.5);
    // Taking off the stroke leaves room for the round caps. At size 14 and stroke 1.12 the 0.25
    // bar comes to 0.63 and is raised to 1.12.
    const double half = std::max(stroke, size * 0.5 * kHeights[i] - stroke);
    painter.drawLine(QPointF(x, centre.y() - half), QPointF(x, centre.y() + half));
  }
}

}  // namespace

QImage drawSymbol(Symbol symbol, double pointSize, QSize canvas, const QColor& color, double weight) {
  // A painter cannot be opened on an image without pixels.
  if (canvas.isEmpty()) return {};
  QImage image(canvas, QImage::Format_ARGB32_Premultiplied);
  image.fill(Qt::transparent);
  QPainter painter(&image);
  painter.setRenderHint(QPainter::Antialiasing);
  const double stroke = std::max(1.0, pointSize * 0.08 * weight);
  QPen pen(color, stroke, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin);
  painter.setPen(pen);
  painter.setBrush(Qt::NoBrush);
  const QPointF centre(canvas.width() * 0.5, canvas.height() * 0.5);
  switch (symbol) {
    case Symbol::dialMedium:
      drawDial(painter, centre, pointSize, stroke);
      break;
    case Symbol::waveform:
      drawWaveform(painter, centre, pointSize, stroke);
      break;
  }
  return image;
}

QImage applicationIconImage(int edge) {
  return drawSymbol(Symbol::dialMedium, edge * 0.62, QSize(edge, edge), QColor(230, 232, 235), 1.2);
}

}  // namespace ardvex::ui
