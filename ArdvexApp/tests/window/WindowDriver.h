#pragma once

// Driving the program's window as a user does: presses and keys through the
// window (QTEST_QPA_MOUSE_HANDLING, so the application's filters see them
// as they see a real click), widgets found by what a user reads on them,
// dialogs answered from inside their own event loops, and a picture of
// each step in ui-images/.

#include <functional>
#include <string>

#include <QAbstractButton>
#include <QApplication>
#include <QDialog>
#include <QDir>
#include <QMenu>
#include <QPointer>
#include <QTest>
#include <QTimer>
#include <QWidget>
#include <gtest/gtest.h>

namespace ardvex::ui::testing {

inline void settle(int turns = 4) {
  for (int i = 0; i < turns; ++i) QApplication::processEvents();
}

inline void saveStep(QWidget& window, const std::string& name) {
  QDir().mkpath(QStringLiteral(ARDVEX_UI_IMAGES_DIR));
  window.grab().save(QStringLiteral(ARDVEX_UI_IMAGES_DIR) + "/" + QString::fromStdString(name) + ".png");
}

// The shown, enabled-or-not button a user knows by its text or, for a
// symbol button, by its accessible name.
inline QAbstractButton* buttonNamed(QWidget& root, const QString& name) {
  for (QAbstractButton* button : root.findChildren<QAbstractButton*>()) {
    if (!button->isVisible()) continue;
    if (button->text() == name || button->accessibleName() == name) return button;
  }
  return nullptr;
}

inline void click(QWidget& widget, QPoint at) { QTest::mouseClick(&widget, Qt::LeftButton, Qt::NoModifier, at); }
inline void click(QWidget& widget) { click(widget, widget.rect().center()); }

// Keys go where a user's keys go: the focus widget, else the active window.
inline QWidget* keyTarget() {
  if (QWidget* focus = QApplication::focusWidget()) return focus;
  return QApplication::activeWindow();
}
inline void type(const QString& text) { QTest::keyClicks(keyTarget(), text); }
inline void key(Qt::Key key, Qt::KeyboardModifiers modifiers = Qt::NoModifier) {
  QTest::keyClick(keyTarget(), key, modifiers);
}

// Picks the item of an open menu whose text starts with `title`; false
// when there is none.
inline bool pickFromMenu(QMenu& menu, const QString& title) {
  for (QAction* action : menu.actions()) {
    if (!action->text().startsWith(title)) continue;
    click(menu, menu.actionGeometry(action).center());
    return true;
  }
  return false;
}
inline QMenu* openMenu() {
  for (QWidget* top : QApplication::topLevelWidgets())
    if (auto* menu = qobject_cast<QMenu*>(top); menu && menu->isVisible()) return menu;
  return nullptr;
}

// Runs `answer` on the next modal dialog from inside its event loop, once
// it is shown and active (the press that opens it does not return before).
// The watch stays until a dialog shows: one that must not come is ended by
// deleting the returned timer. `after`, the dialog being answered now, is
// passed over while it is still up (held weakly: the next alert may take
// its place in memory).
inline QPointer<QTimer> whenModalShows(std::function<void(QWidget&)> answer, QWidget* after = nullptr) {
  auto* poll = new QTimer(qApp);
  poll->setInterval(10);
  QObject::connect(poll, &QTimer::timeout, poll, [poll, answer = std::move(answer), after = QPointer<QWidget>(after)] {
    QWidget* modal = QApplication::activeModalWidget();
    if (!modal || !modal->isVisible() || modal == after.data()) return;
    poll->stop();
    poll->deleteLater();
    // Keys go to the dialog, as they do once it has come up.
    modal->activateWindow();
    EXPECT_TRUE(QTest::qWaitForWindowActive(modal));
    QPointer<QWidget> shown(modal);
    answer(*modal);
    // A failed answer must not leave the test waiting on the dialog.
    if (::testing::Test::HasFatalFailure() && shown && shown->isVisible()) {
      if (auto* dialog = qobject_cast<QDialog*>(shown.data())) dialog->reject();
    }
  });
  poll->start();
  return poll;
}
// Presses the dialog's button of that text.
inline void pressDialogButton(QWidget& dialog, const QString& text) {
  QAbstractButton* button = buttonNamed(dialog, text);
  ASSERT_NE(button, nullptr) << "no button " << text.toStdString();
  click(*button);
}

}  // namespace ardvex::ui::testing
