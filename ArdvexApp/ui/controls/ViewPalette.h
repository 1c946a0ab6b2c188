#pragma once

#include <QColor>

namespace ardvex::ui {

// The fixed colours of the custom-painted views (tables, panels, matrix,
// switches, text cells). Fixed component values, never the desktop's
// palette: the window is always dark, whatever the desktop's theme says.
// Each entry is made once, on its first read, and the same object is
// returned ever after (painting reads them on every hover and meter tick).
// Safe to read from any thread; readers are GUI-thread painting code.
struct ViewPalette {
  static const QColor& background();              // base of every view; odd rows
  static const QColor& alternateRowBackground();  // even rows; settings cards
  static const QColor& headerBand();              // header bands
  static const QColor& headerBandTranslucent();   // the hovered row or cell
  static const QColor& deepPanel();               // header cells past the available channels
  static const QColor& slateTranslucent();        // the crosshair row and column
  static const QColor& shadeDark();               // odd rows past the available channels
  static const QColor& shadeMedium();             // even rows past the available channels
  static const QColor& slateWash();               // patched cells while a transmit matrix is idle
  static const QColor& hairline();                // every 0.5 px rule and outline
  static const QColor& primaryText();
  static const QColor& titleText();               // header titles; settings section titles
  static const QColor& secondaryTitleText();      // column titles; settings row titles
  static const QColor& toolbarText();
  static const QColor& mutedText();               // the neutral status dot; an off switch's knob
  static const QColor& mutedTextTranslucent();    // idle patch markers
  static const QColor& dimText();                 // channel numbers past the available channels
  static const QColor& accent();                  // an on switch's track; focus
  static const QColor& accentStroke();            // the ring around the hovered crosspoint
  static const QColor& accentWash();              // patched cells; the selected row's wash
  static const QColor& statusGreen();             // level meter fill
  static const QColor& statusAmber();             // warning dot
  static const QColor& statusRed();               // clip marker
  static const QColor& statusGray();              // level meter track
};

// The colour with its alpha replaced: the "accent at 0.16" of the palettes.
QColor withAlpha(const QColor& color, double alpha);

}  // namespace ardvex::ui
