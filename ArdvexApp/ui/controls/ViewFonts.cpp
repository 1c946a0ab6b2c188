/*
 * Builds the fonts by taking a system or application font, setting its weight and then converting
 * the layout size to a real point size. The shared entries keep the size worked out on their first
 * read, so a later change of the screen's DPI does not reach them.
 */
#include "ArdvexApp/ui/controls/ViewFonts.h"

#include <QFontDatabase>
#include <QGuiApplication>
#include <QScreen>

namespace ardvex::ui {

void setLayoutPointSize(QFont& font, double points) {
  const QScreen* screen = QGuiApplication::primaryScreen();
  const double dpi = screen ? screen->logicalDotsPerInchY() : 96.0;
  // At 96 DPI 12.5 becomes 9.375 pt, at 144 DPI 6.25 pt; both come out 12.5 pixels high. Without a
  // screen, or with a DPI of 0 or less, 96 is used.
  font.setPointSizeF(points * 72.0 / (dpi > 0 ? dpi : 96.0));
}

QFont ViewFonts::system(double points, QFont::Weight weight) {
  QFont font = QGuiApplication::font();
  font.setWeight(weight);
  setLayoutPointSize(font, points);
  return font;
}

QFont ViewFonts::monospaced(double points, QFont::Weight weight) {
  QFont font = QFontDatabase::systemFont(QFontDatabase::FixedFont);
  font.setStyleHint(QFont::Monospace);
  font.setWeight(weight);
  setLayoutPointSize(font, points);
  return font;
}

const QFont& ViewFonts::body() {
  static const QFont font = system(12.5);
  return font;
}

const QFont& ViewFonts::title() {
  static const QFont font = system(13.5);
  return font;
}

const QFont& ViewFonts::monoSmall() {
  static const QFont font = monospaced(10.5);
  return font;
}

const QFont& ViewFonts::monoBody() {
  static const QFont font = monospaced(12.5);
  return font;
}

const QFont& ViewFonts::monoTitle() {
  static const QFont font = monospaced(13.5);
  return font;
}

}  // namespace ardvex::ui
