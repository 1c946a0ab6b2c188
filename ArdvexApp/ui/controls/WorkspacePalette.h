#pragma once

#include <QColor>

namespace ardvex::ui {

// The colours of the window's frame and settings pages: backgrounds of the
// window, sidebar and header, separators, texts, the accent, the banner's
// warning colour and the settings cards. Fixed: they never follow the
// desktop's light or dark theme. Made once on first read, the same object
// after. The four card colours are the view palette's entries of the same
// value (cards and tables must match), not a second copy of the numbers.
struct WorkspacePalette {
  static const QColor& windowBackground();
  static const QColor& chromeBackground();  // sidebar and page header
  static const QColor& raisedSurface();     // at 0.58 for a hovered sidebar tab
  static const QColor& hairline();          // white at 0.1: the 1 px separators
  static const QColor& primaryText();
  static const QColor& secondaryText();
  static const QColor& accent();
  static const QColor& accentSoft();        // accent at 0.16
  static const QColor& danger();            // the capture-denied banner
  static const QColor& cardFill();          // ViewPalette::alternateRowBackground
  static const QColor& cardOutline();       // ViewPalette::hairline
  static const QColor& sectionTitle();      // ViewPalette::titleText
  static const QColor& rowLabel();          // ViewPalette::secondaryTitleText
};

// The colours the form controls (pickers, buttons, toggles, fields that
// always show their chrome) share.
struct FormControlPalette {
  static const QColor& fill();          // white at 0.115: resting, enabled
  static const QColor& disabledFill();  // white at 0.055
  static const QColor& activeFill();    // 0.082, 0.09, 0.102: hovered or pressed
  static const QColor& border();        // white at 0.08
  static const QColor& disabledBorder();  // white at 0.04
};

}  // namespace ardvex::ui
