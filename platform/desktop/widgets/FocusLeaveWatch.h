#pragma once

#include <QObject>
#include <QPointer>

class QWidget;

namespace ardvex::platform {

// The widget whose keyboard focus is being cleared (not moved to another
// widget) at this moment. Qt has let go of the focus before it tells the
// widget, so a modal alert that the widget's focus-out raises (an edit's
// commit, say) finds no focus widget; this is where the keys were. It is
// forgotten at the next turn of the event loop, so an alert raised later
// finds nothing here. An application-wide filter; GUI thread, needs a
// QApplication.
class FocusLeaveWatch final : public QObject {
 public:
  FocusLeaveWatch();
  QWidget* leaving() const { return leaving_.data(); }

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  QPointer<QWidget> leaving_;
  bool forgetQueued_ = false;
};

}  // namespace ardvex::platform
