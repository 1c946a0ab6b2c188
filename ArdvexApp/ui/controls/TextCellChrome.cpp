/*
 * Decides how a text cell is painted from its flags, as a plain value that calls no painter and
 * keeps no state. The fill is chosen first; shadow-only cells then leave early, and the others get
 * a border and, with focus, a glow. Most colours are references forwarded from the form control
 * and view palettes, so a change there reaches text cells too.
 */
#include "ArdvexApp/ui/controls/TextCellChrome.h"

#include "ArdvexApp/ui/controls/ViewPalette.h"
#include "ArdvexApp/ui/controls/WorkspacePalette.h"

namespace ardvex::ui {

const QColor& TextCellPalette::fill() { return FormControlPalette::fill(); }
const QColor& TextCellPalette::disabledFill() { return FormControlPalette::disabledFill(); }
const QColor& TextCellPalette::activeFill() { return FormControlPalette::activeFill(); }
const QColor& TextCellPalette::text() { return ViewPalette::primaryText(); }
const QColor& TextCellPalette::disabledText() {
  // Static because the function returns a reference: the derived colour has to outlive the call.
  static const QColor colour = withAlpha(ViewPalette::primaryText(), 0.42);
  return colour;
}
const QColor& TextCellPalette::focus() { return ViewPalette::accent(); }
const QColor& TextCellPalette::disabledBorder() { return FormControlPalette::disabledBorder(); }

TextCellChrome textCellChrome(const TextCellChromeFlags& f) {
  TextCellChrome chrome;
  if (!f.drawsChrome) return chrome;
  const bool active = f.enabled && (f.focused || f.hovered);
  const bool visible = active || f.alwaysShowChrome;
  if (active) {
    chrome.background = TextCellPalette::activeFill();
  } else if (f.alwaysShowChrome) {
    chrome.background = f.enabled ? TextCellPalette::fill() : TextCellPalette::disabledFill();
  }
  // Returning here leaves the border at its defaults, transparent and 0 wide. At rest the shadow
  // stays at opacity 0 as well.
  if (f.shadowOnlyChrome) {
    if (active) {
      chrome.shadowColor = Qt::black;
      chrome.shadowOpacity = 0.22;
      chrome.shadowRadius = 5;
    }
    return chrome;
  }
  if (f.focused) {
    chrome.borderColor = TextCellPalette::focus();
  } else if (!visible) {
    chrome.borderColor = Qt::transparent;
  } else if (f.enabled) {
    chrome.borderColor = ViewPalette::hairline();
  } else {
    chrome.borderColor = TextCellPalette::disabledBorder();
  }
  chrome.borderWidth = f.focused ? 1.0 : 0.5;
  if (f.focused) {
    chrome.shadowColor = TextCellPalette::focus();
    chrome.shadowOpacity = 0.32;
  }
  // Set without focus too, where opacity 0 and a transparent colour keep the glow from showing.
  chrome.shadowRadius = 2;
  return chrome;
}

}  // namespace ardvex::ui
