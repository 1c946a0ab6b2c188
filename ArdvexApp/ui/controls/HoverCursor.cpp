/*
 * Sets or drops a widget's own cursor according to its enabled state.
 */
#include "ArdvexApp/ui/controls/HoverCursor.h"

#include <QWidget>

namespace ardvex::ui {

void updateHoverCursor(QWidget& widget, Qt::CursorShape shape) {
  if (widget.isEnabled()) {
    widget.setCursor(shape);
  } else {
    widget.unsetCursor();
  }
}

}  // namespace ardvex::ui
