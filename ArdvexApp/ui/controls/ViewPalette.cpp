/*
 * Defines the view colours through one macro that turns each table row into an accessor holding
 * its own static colour, and adds a helper that derives a translucent variant from an existing
 * colour. Other palettes build on both, so an edit to a row here also changes the colours taken
 * from it.
 */
#include "ArdvexApp/ui/controls/ViewPalette.h"

namespace ardvex::ui {

// Function-local statics: made on the first read, once even under
// concurrent first reads, and never released.
#define ARDVEX_VIEW_COLOUR(name, r, g, b, a)                   \
  const QColor& ViewPalette::name() {                     \
    static const QColor colour = QColor::fromRgbF(r, g, b, a); \
    return colour;                                        \
  }

// Red, green, blue and alpha, each from 0 to 1. Variants repeat their base's numbers instead of
// deriving from it: a new accent has to be entered in accent, accentStroke and accentWash alike,
// and headerBand shares its three components with headerBandTranslucent.
ARDVEX_VIEW_COLOUR(background, 0.082f, 0.09f, 0.106f, 1.0f)
ARDVEX_VIEW_COLOUR(alternateRowBackground, 0.122f, 0.129f, 0.157f, 0.74f)
ARDVEX_VIEW_COLOUR(headerBand, 0.169f, 0.18f, 0.216f, 1.0f)
ARDVEX_VIEW_COLOUR(headerBandTranslucent, 0.169f, 0.18f, 0.216f, 0.62f)
ARDVEX_VIEW_COLOUR(deepPanel, 0.086f, 0.091f, 0.104f, 0.92f)
ARDVEX_VIEW_COLOUR(slateTranslucent, 0.235f, 0.274f, 0.318f, 0.54f)
ARDVEX_VIEW_COLOUR(shadeDark, 0.074f, 0.079f, 0.09f, 0.84f)
ARDVEX_VIEW_COLOUR(shadeMedium, 0.086f, 0.092f, 0.104f, 0.88f)
ARDVEX_VIEW_COLOUR(slateWash, 0.18f, 0.188f, 0.208f, 0.34f)
ARDVEX_VIEW_COLOUR(hairline, 1.0f, 1.0f, 1.0f, 0.12f)
ARDVEX_VIEW_COLOUR(primaryText, 0.9f, 0.906f, 0.918f, 1.0f)
ARDVEX_VIEW_COLOUR(titleText, 0.76f, 0.82f, 0.885f, 1.0f)
ARDVEX_VIEW_COLOUR(secondaryTitleText, 0.835f, 0.85f, 0.872f, 1.0f)
ARDVEX_VIEW_COLOUR(toolbarText, 0.76f, 0.78f, 0.812f, 1.0f)
ARDVEX_VIEW_COLOUR(mutedText, 0.604f, 0.627f, 0.659f, 1.0f)
ARDVEX_VIEW_COLOUR(mutedTextTranslucent, 0.604f, 0.627f, 0.659f, 0.78f)
ARDVEX_VIEW_COLOUR(dimText, 0.51f, 0.532f, 0.562f, 0.72f)
ARDVEX_VIEW_COLOUR(accent, 0.353f, 0.663f, 0.902f, 1.0f)
ARDVEX_VIEW_COLOUR(accentStroke, 0.353f, 0.663f, 0.902f, 0.92f)
ARDVEX_VIEW_COLOUR(accentWash, 0.353f, 0.663f, 0.902f, 0.115f)
ARDVEX_VIEW_COLOUR(statusGreen, 0.31f, 0.722f, 0.478f, 1.0f)
ARDVEX_VIEW_COLOUR(statusAmber, 0.878f, 0.635f, 0.227f, 1.0f)
ARDVEX_VIEW_COLOUR(statusRed, 0.914f, 0.22f, 0.22f, 1.0f)
ARDVEX_VIEW_COLOUR(statusGray, 1.0f, 1.0f, 1.0f, 0.2f)
#undef ARDVEX_VIEW_COLOUR

QColor withAlpha(const QColor& color, double alpha) {
  // Works on a copy, since the argument is often a shared palette entry. The alpha is replaced,
  // not multiplied: a colour at 0.74 given 0.5 ends at 0.5, not 0.37.
  QColor result = color;
  result.setAlphaF(static_cast<float>(alpha));
  return result;
}

}  // namespace ardvex::ui
