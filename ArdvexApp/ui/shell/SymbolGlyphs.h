#pragma once

#include <QColor>
#include <QImage>
#include <QSize>

namespace ardvex::ui {

// The named symbols the shell shows, drawn with QPainter: no artwork ships,
// so these are what the icon, the tray and the About panel show.
enum class Symbol {
  dialMedium,  // a dial: ring, ticks and pointer
  waveform,    // vertical bars of a sound wave
};

// `symbol` drawn at `pointSize` (its glyph's height in logical pixels),
// centred on a transparent `canvas`, in `color`, antialiased. Empty canvas
// sizes give an empty image.
QImage drawSymbol(Symbol symbol, double pointSize, QSize canvas, const QColor& color, double weight = 1.0);

// The application's icon, `edge` x `edge`: the dial at 0.62 of the edge.
QImage applicationIconImage(int edge);

}  // namespace ardvex::ui
