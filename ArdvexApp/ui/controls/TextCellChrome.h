#pragma once

#include <QColor>

namespace ardvex::ui {

// The six flags the text cell's chrome follows.
struct TextCellChromeFlags {
  bool drawsChrome = true;
  bool shadowOnlyChrome = false;  // a soft shadow instead of a border
  bool alwaysShowChrome = false;  // fill and border even at rest
  bool enabled = true;
  bool hovered = false;
  bool focused = false;
};

// What the cell paints behind its field: a rounded rectangle (radius 3)
// filled with `background`, its border, and a glow (`shadowColor` at
// `shadowOpacity`, `shadowRadius` px wide, no offset).
struct TextCellChrome {
  QColor background = Qt::transparent;
  QColor borderColor = Qt::transparent;
  double borderWidth = 0;
  QColor shadowColor = Qt::transparent;
  double shadowOpacity = 0;
  double shadowRadius = 0;

  bool operator==(const TextCellChrome&) const = default;
};

// The chrome for a set of flags: nothing without drawsChrome; the dark
// active fill while an enabled cell is hovered or focused; the translucent
// resting fill and border with alwaysShowChrome; an accent border and glow
// while focused; a black shadow instead of any border in shadow-only cells.
TextCellChrome textCellChrome(const TextCellChromeFlags& flags);

// The cell's own colours.
struct TextCellPalette {
  static const QColor& fill();                 // white at 0.115
  static const QColor& disabledFill();         // white at 0.055
  static const QColor& activeFill();           // 0.082, 0.09, 0.102
  static const QColor& text();                 // 0.9, 0.906, 0.918
  static const QColor& disabledText();         // the same at 0.42
  static const QColor& focus();                // the accent
  static const QColor& disabledBorder();       // white at 0.04
};

}  // namespace ardvex::ui
