/*
 * Gives painted controls their focus ring, their activation-key test and a walk through the
 * window's tab order.
 */
#include "ArdvexApp/ui/controls/KeyboardFocus.h"

#include <QKeyEvent>
#include <QPainter>
#include <QPainterPath>
#include <QWidget>

#include "ArdvexApp/ui/controls/TextCellChrome.h"
#include "ArdvexApp/ui/controls/ViewPalette.h"

namespace ardvex::ui::KeyboardFocus {

void paintFocusRing(QPainter& painter, const QRectF& rect, double radius) {
  painter.save();
  painter.setRenderHint(QPainter::Antialiasing);
  painter.setBrush(Qt::NoBrush);
  // The glow first, a little wider, then the ring on it.
  painter.setPen(QPen(withAlpha(TextCellPalette::focus(), 0.32), 3.5));
  // An inset of 0.75 is half the 1.5 px ring pen, so the ring stays inside the rectangle, while
  // the 3.5 px glow reaches 1 px beyond it.
  painter.drawRoundedRect(rect.adjusted(0.75, 0.75, -0.75, -0.75), radius, radius);
  painter.setPen(QPen(TextCellPalette::focus(), 1.5));
  painter.drawRoundedRect(rect.adjusted(0.75, 0.75, -0.75, -0.75), radius, radius);
  painter.restore();
}

bool isActivationKey(const QKeyEvent& event) {
  // Shift and the keypad modifier are not in the mask, so Shift+Return and the keypad's Enter
  // still activate.
  if (event.modifiers() & (Qt::ControlModifier | Qt::AltModifier | Qt::MetaModifier)) return false;
  return event.key() == Qt::Key_Space || event.key() == Qt::Key_Return || event.key() == Qt::Key_Enter;
}

bool moveFocus(QWidget& from, int delta) {
  QWidget* window = from.window();
  // The focus chain is a ring over every widget of the window; one lap at most.
  QWidget* candidate = &from;
  do {
    candidate = delta > 0 ? candidate->nextInFocusChain() : candidate->previousInFocusChain();
    if (candidate == nullptr) return false;
    // Relatives of `from` are passed over, so the focus leaves a composite control instead of
    // landing on its own parts. In a do-while, continue goes to the loop condition, so the lap
    // still ends at `from`.
    if (candidate->window() != window || candidate->isAncestorOf(&from) || from.isAncestorOf(candidate)) continue;
    // The bit test also admits StrongFocus and WheelFocus, which include TabFocus.
    if ((candidate->focusPolicy() & Qt::TabFocus) && candidate->isVisibleTo(window) && candidate->isEnabled()) {
      candidate->setFocus(delta > 0 ? Qt::TabFocusReason : Qt::BacktabFocusReason);
      return true;
    }
  } while (candidate != &from);
  return false;
}

}  // namespace ardvex::ui::KeyboardFocus
