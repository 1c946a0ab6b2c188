#pragma once

#include <QRectF>

class QKeyEvent;
class QPainter;
class QWidget;

namespace ardvex::ui {

// The keyboard's way through the window's painted controls: a control that
// Tab reached shows a ring in the focus colour (the text cell's focused
// border), Space and Return act on it, and a text cell that reports Tab
// hands the focus to its neighbour in the window's tab order.
//
// Painted controls take the focus from the keyboard only (Qt::TabFocus): a
// press acts without taking it, so it never ends a text edit before the
// pressed control has seen it (the focus dismissal ends that edit after
// the click). GUI thread.
namespace KeyboardFocus {

// The ring: 1.5 px in the focus colour, `rect` inset by half the pen,
// corners of `radius`, with a soft glow outside as the focused text cell
// has.
void paintFocusRing(QPainter& painter, const QRectF& rect, double radius);

// Space, Return or Enter without Ctrl, Alt or Meta.
bool isActivationKey(const QKeyEvent& event);

// Moves the focus from `from` to the next (delta > 0) or previous control
// of its window that takes the focus from Tab, visible and enabled, in the
// window's tab order; false when there is none.
bool moveFocus(QWidget& from, int delta);

}  // namespace KeyboardFocus
}  // namespace ardvex::ui
