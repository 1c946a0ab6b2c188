/*
 * Gives the application its look in one call, by installing a style and then a palette built from
 * the shared colour sets, with a few shades derived here.
 */
#include "ArdvexApp/ui/shell/DarkAppearance.h"

#include <QApplication>
#include <QPalette>
#include <QStyleFactory>

#include "ArdvexApp/ui/controls/ViewPalette.h"
#include "ArdvexApp/ui/controls/WorkspacePalette.h"

namespace ardvex::ui {

void applyDarkAppearance(QApplication& application) {
  // create() returns null when the style is not available; the current style then stays and the
  // palette below still applies. setStyle() takes ownership of the object.
  if (QStyle* fusion = QStyleFactory::create(QStringLiteral("Fusion"))) QApplication::setStyle(fusion);
  QPalette palette;
  const QColor window = WorkspacePalette::windowBackground();
  const QColor chrome = WorkspacePalette::chromeBackground();
  const QColor text = WorkspacePalette::primaryText();
  const QColor secondary = WorkspacePalette::secondaryText();
  palette.setColor(QPalette::Window, window);
  palette.setColor(QPalette::WindowText, text);
  palette.setColor(QPalette::Base, ViewPalette::background());
  palette.setColor(QPalette::AlternateBase, ViewPalette::alternateRowBackground());
  palette.setColor(QPalette::ToolTipBase, chrome);
  palette.setColor(QPalette::ToolTipText, text);
  palette.setColor(QPalette::PlaceholderText, secondary);
  palette.setColor(QPalette::Text, text);
  palette.setColor(QPalette::Button, chrome);
  palette.setColor(QPalette::ButtonText, text);
  palette.setColor(QPalette::BrightText, Qt::white);
  palette.setColor(QPalette::Highlight, WorkspacePalette::accent());
  palette.setColor(QPalette::HighlightedText, Qt::white);
  palette.setColor(QPalette::Link, WorkspacePalette::accent());
  palette.setColor(QPalette::Light, WorkspacePalette::raisedSurface());
  palette.setColor(QPalette::Midlight, WorkspacePalette::raisedSurface());
  palette.setColor(QPalette::Mid, chrome);
  // darker(130) divides the colour's HSV value by 1.3, so a value of 130 becomes 100.
  palette.setColor(QPalette::Dark, window.darker(130));
  palette.setColor(QPalette::Shadow, Qt::black);
  // setColor() without a group writes the active, inactive and disabled groups alike, so these
  // disabled colours must be set after the general ones or they would be overwritten.
  for (auto role : {QPalette::WindowText, QPalette::Text, QPalette::ButtonText}) {
    palette.setColor(QPalette::Disabled, role, withAlpha(text, 0.38));
  }
  application.setPalette(palette);
}

}  // namespace ardvex::ui
