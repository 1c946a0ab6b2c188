/*
 * Defines the frame and form control colours as accessors with one static colour each, built from
 * literal components, from another entry or from the view palette. A colour taken from another
 * accessor is copied on its first read; calling the accessor makes the source first, so the order
 * of the rows and files does not matter.
 */
#include "ArdvexApp/ui/controls/WorkspacePalette.h"

#include "ArdvexApp/ui/controls/ViewPalette.h"

namespace ardvex::ui {

// The expression may contain commas only inside parentheses, as in a call; a bare comma would
// split it into extra macro arguments.
#define ARDVEX_COLOUR(owner, name, expression) \
  const QColor& owner::name() {                \
    static const QColor colour = expression;   \
    return colour;                             \
  }

// Without a fourth component a colour is opaque. The accent and primary text numbers are also
// written out in ViewPalette, so keeping the two palettes alike means editing both.
ARDVEX_COLOUR(WorkspacePalette, windowBackground, QColor::fromRgbF(0.082f, 0.09f, 0.106f))
ARDVEX_COLOUR(WorkspacePalette, chromeBackground, QColor::fromRgbF(0.122f, 0.129f, 0.157f))
ARDVEX_COLOUR(WorkspacePalette, raisedSurface, QColor::fromRgbF(0.169f, 0.18f, 0.216f))
ARDVEX_COLOUR(WorkspacePalette, hairline, QColor::fromRgbF(1.0f, 1.0f, 1.0f, 0.1f))
ARDVEX_COLOUR(WorkspacePalette, primaryText, QColor::fromRgbF(0.9f, 0.906f, 0.918f))
ARDVEX_COLOUR(WorkspacePalette, secondaryText, QColor::fromRgbF(0.604f, 0.627f, 0.659f))
ARDVEX_COLOUR(WorkspacePalette, accent, QColor::fromRgbF(0.353f, 0.663f, 0.902f))
ARDVEX_COLOUR(WorkspacePalette, accentSoft, withAlpha(accent(), 0.16))
ARDVEX_COLOUR(WorkspacePalette, danger, QColor::fromRgbF(0.867f, 0.361f, 0.361f))
ARDVEX_COLOUR(WorkspacePalette, cardFill, ViewPalette::alternateRowBackground())
ARDVEX_COLOUR(WorkspacePalette, cardOutline, ViewPalette::hairline())
ARDVEX_COLOUR(WorkspacePalette, sectionTitle, ViewPalette::titleText())
ARDVEX_COLOUR(WorkspacePalette, rowLabel, ViewPalette::secondaryTitleText())

ARDVEX_COLOUR(FormControlPalette, fill, QColor::fromRgbF(1.0f, 1.0f, 1.0f, 0.115f))
ARDVEX_COLOUR(FormControlPalette, disabledFill, QColor::fromRgbF(1.0f, 1.0f, 1.0f, 0.055f))
ARDVEX_COLOUR(FormControlPalette, activeFill, QColor::fromRgbF(0.082f, 0.09f, 0.102f))
ARDVEX_COLOUR(FormControlPalette, border, QColor::fromRgbF(1.0f, 1.0f, 1.0f, 0.08f))
ARDVEX_COLOUR(FormControlPalette, disabledBorder, QColor::fromRgbF(1.0f, 1.0f, 1.0f, 0.04f))

#undef ARDVEX_COLOUR

}  // namespace ardvex::ui
