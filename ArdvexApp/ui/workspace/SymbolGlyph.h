#pragma once

#include <QColor>
#include <QRectF>

class QPainter;

namespace ardvex::ui {

// The named symbols the window's frame shows, drawn with QPainter: no
// artwork ships, so these are the real paths, not fallbacks.
enum class Symbol {
  dialMedium,             // the brand mark
  sliderHorizontal3,      // General
  link,                   // Connections
  arrowDownToLineCompact, // Receive
  arrowUpToLineCompact,   // Transmit
  lockOpen,
  lockFill,
  micSlashFill,           // the capture-denied banner
};

// Draws `symbol` centred in `bounds`, as large as a glyph of a font
// `pointSize` layout points high, strokes weighted by `weight` (QFont's
// scale: 400 regular, 600 semibold, 700 bold).
void paintSymbol(QPainter& painter, Symbol symbol, const QRectF& bounds, double pointSize, int weight,
                 const QColor& color);

}  // namespace ardvex::ui
