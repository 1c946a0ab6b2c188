#include "platform/desktop/widgets/FocusLeaveWatch.h"

#include <QApplication>
#include <QEvent>
#include <QTimer>
#include <QWidget>

namespace ardvex::platform {

FocusLeaveWatch::FocusLeaveWatch() { qApp->installEventFilter(this); }

bool FocusLeaveWatch::eventFilter(QObject* watched, QEvent* event) {
  // The filter sees the focus-out before the widget does: whatever the
  // widget's own handling raises runs while this is still set.
  if (event->type() == QEvent::FocusOut && watched->isWidgetType() && QApplication::focusWidget() == nullptr) {
    leaving_ = static_cast<QWidget*>(watched);
    if (!forgetQueued_) {
      forgetQueued_ = true;
      QTimer::singleShot(0, this, [this] {
        forgetQueued_ = false;
        leaving_ = nullptr;
      });
    }
  }
  return false;
}

}  // namespace ardvex::platform
