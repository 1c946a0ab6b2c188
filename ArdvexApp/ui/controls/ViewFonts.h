#pragma once

#include <QFont>

namespace ardvex::ui {

// The fonts of the custom-painted views and the form controls, all
// semibold. Sizes are given in points of the layout, and a layout point is
// one logical pixel: a 12.5 pt font is 12.5 logical pixels high whatever
// the screen's DPI setting, so texts keep their fixed-width columns.
// Each entry is made once, on its first read (a QGuiApplication must exist
// by then), and the same object is returned ever after. GUI thread.
struct ViewFonts {
  static const QFont& body();       // system font 12.5 pt
  static const QFont& title();      // system font 13.5 pt
  static const QFont& monoSmall();  // monospaced system font 10.5 pt
  static const QFont& monoBody();   // monospaced system font 12.5 pt
  static const QFont& monoTitle();  // monospaced system font 13.5 pt

  // A font of the given size in layout points (logical pixels): the
  // application's font, or the system's fixed-pitch one.
  static QFont system(double points, QFont::Weight weight = QFont::DemiBold);
  static QFont monospaced(double points, QFont::Weight weight = QFont::DemiBold);
};

// Sets `font`'s size so that `points` layout points become that many
// logical pixels on the primary screen: pt x 72 / logical DPI.
void setLayoutPointSize(QFont& font, double points);

}  // namespace ardvex::ui
