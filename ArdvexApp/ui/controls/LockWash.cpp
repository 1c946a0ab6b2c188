/*
 * Lays a translucent colour over a page, painting just the part that needs an update.
 */
#include "ArdvexApp/ui/controls/LockWash.h"

#include <QPaintEvent>
#include <QPainter>

#include "ArdvexApp/ui/controls/ViewPalette.h"
#include "ArdvexApp/ui/controls/WorkspacePalette.h"

namespace ardvex::ui {

LockWash::LockWash(QWidget* parent) : QWidget(parent) {
  setAttribute(Qt::WA_TransparentForMouseEvents);
  // Qt then fills no background before paintEvent, so the page shows through the wash.
  setAttribute(Qt::WA_NoSystemBackground);
}

void LockWash::paintEvent(QPaintEvent* event) {
  QPainter(this).fillRect(event->rect(), withAlpha(WorkspacePalette::windowBackground(), 0.6));
}

}  // namespace ardvex::ui
