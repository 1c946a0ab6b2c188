#pragma once

#include <functional>
#include <vector>

#include <QMetaObject>
#include <QPointer>
#include <QSize>
#include <QWidget>

#include "ArdvexApp/ui/controls/ArdvexPopupMenuListView.h"

class QMenu;
class QPainter;
class QAction;

namespace ardvex::ui {

class ArdvexPopupMenuContainerView;

// The value picker of the rows and settings: a painted pop-up button that
// shows the title of the selected numeric choice and reports the number
// the user picks. Values are compared with tolerances: within 0.01 is the
// same choice, and a stored value that moves by 0.005 or less does not
// reselect the item (hosts set both on every refresh).
//
// Up to 12 choices open a QMenu (each action's data holds its value); 13
// or more open a frameless tool window that never takes the activation,
// 12 rows of 24 px high, with an application event filter that closes it
// on Escape (which goes nowhere else), on any press outside it (which is
// still delivered) and when the host window moves or resizes. A Qt::Popup
// window is not used: it would grab and eat the outside press. While the
// application is inactive the list is hidden, not closed; it closes with
// its control. Two options with one title stay two items. Both forms mark
// the current choice and open on it.
//
// Tab reaches the control (a press does not take the focus): it shows the
// focus ring; Space or Return opens the choices, Up and Down pick the
// neighbouring one without them. In the scrolling list Up and Down move
// the highlighted row and Return or Space picks it. GUI thread only.
class ArdvexPopupControl : public QWidget {
 public:
  using Option = PopupOption;

  explicit ArdvexPopupControl(QWidget* parent = nullptr);
  ~ArdvexPopupControl() override;

  // Rebuilds the items unless the new list matches the old one.
  void setOptions(std::vector<Option> options);  // also updates the size hint
  // Reselects the item when the value moved by more than 0.005.
  void setSelectedValue(double value);
  const std::vector<Option>& options() const { return options_; }
  double selectedValue() const { return selectedValue_; }

  // Called after `selectedValue` took the picked value; never for a pick
  // within 0.01 of the current value, never for the host's own writes.
  std::function<void(double)> onSelect = [](double) {};

  // Same count, equal titles, values within 0.005.
  static bool optionsMatch(const std::vector<Option>& a, const std::vector<Option>& b);
  void rebuildItems();
  void syncSelectedItem();
  // The title shown: the selected item's, else the first's, else empty.
  QString currentTitle() const;

  QMenu& menu() { return *menu_; }
  // What a press on the enabled control does: the menu or the scrolling
  // list, at the control's frame. Painted rows place a hidden control on
  // the cell and call it.
  void openChoices();

  // Wide enough for the widest title beside the chevron, 22 px high: the
  // size a layout gives it (hosts placing it by frame set their own).
  QSize sizeHint() const override;
  // The open scrolling list's window, or null.
  QWidget* popupWindow() const { return popupWindow_; }
  ArdvexPopupMenuContainerView* popupContainer() const;
  void closeScrollingMenu();

  // Where the scrolling list opens, in screen coordinates: below the
  // control (3 px), or above it when it would come within 4 px of the
  // visible bottom; at least 118 px wide; kept 4 px inside `visible`.
  static QRect scrollingMenuFrame(QRect anchor, QRect visible, int optionCount);

 protected:
  void paintEvent(QPaintEvent* event) override;
  void mousePressEvent(QMouseEvent* event) override;
  void keyPressEvent(QKeyEvent* event) override;
  void focusInEvent(QFocusEvent* event) override;
  void focusOutEvent(QFocusEvent* event) override;
  bool eventFilter(QObject* watched, QEvent* event) override;
  void changeEvent(QEvent* event) override;

 private:
  void chooseValue(double value);
  void itemActionFired(QAction* action);
  void openScrollingMenu();
  std::vector<Option> options_;
  double selectedValue_ = 0;
  int selectedItem_ = -1;
  QMenu* menu_;
  QPointer<QWidget> popupWindow_;
  QPointer<QWidget> hostWindow_;
  QMetaObject::Connection applicationStateConnection_;
};

}  // namespace ardvex::ui
