#include "ArdvexApp/ui/controls/FocusDismissMonitor.h"

#include <QAbstractSpinBox>
#include <QApplication>
#include <QComboBox>
#include <QLineEdit>
#include <QMouseEvent>
#include <QPlainTextEdit>
#include <QPointer>
#include <QTextEdit>
#include <QTimer>
#include <QWidget>
#include <QWindow>

#include "ArdvexApp/ui/controls/ArdvexPopupControl.h"
#include "ArdvexApp/ui/controls/ConnectionCellTextFieldContainer.h"
#include "ArdvexApp/ui/controls/EditableSurface.h"
#include "ArdvexApp/ui/controls/WidthLockedPicker.h"

namespace ardvex::ui {

FocusDismissMonitor& FocusDismissMonitor::shared() {
  // Never destroyed: the filter stays for the life of the application.
  static FocusDismissMonitor* monitor = new FocusDismissMonitor;
  return *monitor;
}

void FocusDismissMonitor::install() {
  if (installed_ || !qApp) return;
  qApp->installEventFilter(this);
  installed_ = true;
}

bool FocusDismissMonitor::isEditableControl(const QWidget* view, std::optional<QPoint> at) {
  for (const QWidget* w = view; w; w = w->parentWidget()) {
    if (const auto* surface = dynamic_cast<const EditableSurface*>(w); surface && at && surface->isEditableAt(*at)) {
      return true;
    }
    if (dynamic_cast<const QLineEdit*>(w) || dynamic_cast<const QTextEdit*>(w) ||
        dynamic_cast<const QPlainTextEdit*>(w) || dynamic_cast<const QComboBox*>(w) ||
        dynamic_cast<const QAbstractSpinBox*>(w) || dynamic_cast<const ConnectionCellTextFieldContainer*>(w) ||
        dynamic_cast<const ArdvexPopupControl*>(w) || dynamic_cast<const WidthLockedPickerView*>(w)) {
      return true;
    }
    if (w->isWindow()) break;
    if (at) *at = w->mapToParent(*at);
  }
  return false;
}

namespace {

QWidget* topLevelOf(const QWindow* window) {
  for (QWidget* top : QApplication::topLevelWidgets()) {
    if (top->windowHandle() == window) return top;
  }
  return nullptr;
}

}  // namespace

bool FocusDismissMonitor::eventFilter(QObject* watched, QEvent* event) {
  // The press and its release are seen here once each, as the window
  // receives them, before Qt hands them to the widget under the pointer.
  const bool press = event->type() == QEvent::MouseButtonPress;
  if ((!press && event->type() != QEvent::MouseButtonRelease) || !watched->isWindowType()) return false;
  const auto* mouse = static_cast<QMouseEvent*>(event);
  if (mouse->button() != Qt::LeftButton) return false;
  QWidget* top = topLevelOf(static_cast<QWindow*>(watched));
  if (!top) return false;
  if (press) {
    const QPoint at = mouse->position().toPoint();
    QWidget* hit = top->childAt(at);
    if (!hit) hit = top;
    dismissAfterRelease_ = isEditableControl(hit, hit->mapFrom(top, at)) ? nullptr : top;
    return false;
  }
  // The edit ends once the click has: cleared between the press and the
  // release, the focus a button took with the press left it no longer down,
  // and the release clicked nothing (every "+" pressed at a hand's pace).
  if (dismissAfterRelease_ != top) return false;
  dismissAfterRelease_ = nullptr;
  QPointer<QWidget> window(top);
  QTimer::singleShot(0, top, [window] {
    if (!window) return;
    if (QWidget* focus = window->focusWidget()) focus->clearFocus();
  });
  return false;
}

}  // namespace ardvex::ui
