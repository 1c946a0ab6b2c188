#pragma once

#include <Qt>

class QWidget;

namespace ardvex::ui {

// The cursor over a clickable control: `shape` while the widget is enabled,
// the inherited one while it is not. Per-widget cursors need no push and
// pop bookkeeping: Qt shows a widget's cursor only while the pointer is
// over it. Controls call it at creation and on every enabled change.
void updateHoverCursor(QWidget& widget, Qt::CursorShape shape = Qt::PointingHandCursor);

}  // namespace ardvex::ui
