#include "ArdvexApp/ui/controls/ArdvexActivatingTextField.h"

#include <QKeyEvent>

namespace ardvex::ui {

ArdvexActivatingTextField::ArdvexActivatingTextField(QWidget* parent) : QLineEdit(parent) {
  setFrame(false);
  setFocusPolicy(Qt::TabFocus);
  setAttribute(Qt::WA_MacShowFocusRect, false);
  QPalette transparent = palette();
  transparent.setColor(QPalette::Base, Qt::transparent);
  setPalette(transparent);
}

bool ArdvexActivatingTextField::event(QEvent* event) {
  if (event->type() == QEvent::KeyPress && onKeyCommand(*static_cast<QKeyEvent*>(event))) {
    event->accept();
    return true;
  }
  return QLineEdit::event(event);
}

void ArdvexActivatingTextField::mousePressEvent(QMouseEvent* event) {
  onPointerDown();
  // The field takes the click's focus itself, after the pointer-down report
  // (its focus policy leaves click focus out): the owner hears of the
  // activation before the edit begins.
  if (!hasFocus() && focusPolicy() != Qt::NoFocus) setFocus(Qt::MouseFocusReason);
  QLineEdit::mousePressEvent(event);
}

void ArdvexActivatingTextField::focusInEvent(QFocusEvent* event) {
  QLineEdit::focusInEvent(event);
  onFocusIn(event->reason());
}

void ArdvexActivatingTextField::focusOutEvent(QFocusEvent* event) {
  QLineEdit::focusOutEvent(event);
  onFocusOut(event->reason());
}

ArdvexActivatingSecureTextField::ArdvexActivatingSecureTextField(QWidget* parent) : ArdvexActivatingTextField(parent) {
  setEchoMode(QLineEdit::Password);
  setInputMethodHints(Qt::ImhHiddenText | Qt::ImhSensitiveData | Qt::ImhNoPredictiveText | Qt::ImhNoAutoUppercase);
}

}  // namespace ardvex::ui
