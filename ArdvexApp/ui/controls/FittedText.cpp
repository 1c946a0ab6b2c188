/*
 * Fits one line of text to a width by comparing its measured advance with the room there is.
 */
#include "ArdvexApp/ui/controls/FittedText.h"

#include <QFontMetricsF>

namespace ardvex::ui {

FittedText fitText(const QString& text, const QFont& font, double width, double minimumScale) {
  const double natural = QFontMetricsF(font).horizontalAdvance(text);
  // Empty text has no advance and returns here, so the division below never sees zero.
  if (natural <= width || natural <= 0) return {font, text};
  QFont scaled = font;
  // Text 120 wide in 100 px with a minimum of 0.85 gets max(0.833, 0.85) = 0.85, so it is still
  // too wide and is cut.
  const double scale = std::max(width / natural, minimumScale);
  scaled.setPointSizeF(font.pointSizeF() * scale);
  const QFontMetricsF metrics(scaled);
  if (metrics.horizontalAdvance(text) <= width) return {scaled, text};
  return {scaled, metrics.elidedText(text, Qt::ElideRight, width)};
}

}  // namespace ardvex::ui
