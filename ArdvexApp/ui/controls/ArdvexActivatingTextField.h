#pragma once

#include <functional>

#include <QLineEdit>

namespace ardvex::ui {

// The line edit inside a text cell. It reports every press before handling
// it (the cell activates its row on it), hands its key commands and focus
// changes to the cell first, and has no frame or background of its own:
// the cell paints the chrome. GUI thread.
class ArdvexActivatingTextField : public QLineEdit {
 public:
  explicit ArdvexActivatingTextField(QWidget* parent = nullptr);

  std::function<void()> onPointerDown = [] {};
  // A key press before the line edit sees it; true when the cell took it.
  // Tab and Backtab come here too, before the focus chain can take them.
  std::function<bool(QKeyEvent&)> onKeyCommand = [](QKeyEvent&) { return false; };
  std::function<void(Qt::FocusReason)> onFocusIn = [](Qt::FocusReason) {};
  std::function<void(Qt::FocusReason)> onFocusOut = [](Qt::FocusReason) {};

 protected:
  bool event(QEvent* event) override;
  void mousePressEvent(QMouseEvent* event) override;
  void focusInEvent(QFocusEvent* event) override;
  void focusOutEvent(QFocusEvent* event) override;
};

// The same for secrets: the text is masked and input methods are told not
// to learn or predict it.
class ArdvexActivatingSecureTextField : public ArdvexActivatingTextField {
 public:
  explicit ArdvexActivatingSecureTextField(QWidget* parent = nullptr);
};

}  // namespace ardvex::ui
