/*
 * Turns a plain field description into a live text cell. The setup passes through `update`, which
 * `make` runs on the fresh cell, so a later refresh goes through the same assignments and replaces
 * the handlers set before.
 */
#include "ArdvexApp/ui/controls/ArdvexNativeTextField.h"

#include <QPointer>
#include <QTimer>

#include "ArdvexApp/ui/controls/ArdvexActivatingTextField.h"
#include "ArdvexApp/ui/controls/FieldTextSanitizer.h"
#include "ArdvexApp/ui/controls/KeyboardFocus.h"
#include "ArdvexApp/ui/controls/ViewFonts.h"

namespace ardvex::ui {

std::unique_ptr<ConnectionCellTextFieldContainer> ArdvexNativeTextField::make(QWidget* parent) const {
  auto cell = std::make_unique<ConnectionCellTextFieldContainer>(isSecure, parent);
  update(*cell);
  return cell;
}

void ArdvexNativeTextField::update(ConnectionCellTextFieldContainer& cell) const {
  cell.setText(text);
  cell.setPlaceholder(placeholder);
  cell.setAlwaysShowChrome(alwaysShowChrome);
  cell.setShadowOnlyChrome(shadowOnlyChrome);
  cell.setDrawsChrome(true);
  cell.setLockedTooltip(lockedTooltip);
  cell.setUnlockedTooltip(unlockedTooltip);
  cell.setControlEnabled(isEnabled);
  cell.sanitize = sanitize ? sanitize : std::function<QString(const QString&)>(sanitizeFieldText);
  cell.onTextChanged = onTextChanged;
  cell.onActivate = onActivate;
  cell.onFocusChanged = onFocusChanged;
  cell.onCommit = onCommit;
  // Hover and selection moves lead nowhere from here; writing empty handlers also drops any that
  // an earlier owner left on the cell.
  cell.onHoverChanged = [](bool) {};
  cell.onMoveSelection = [](int) {};
  // The cell reports Tab and never types it; on a settings page Tab goes
  // on to the next control, as everywhere on the desktop (the edit ends
  // and commits as the focus leaves).
  QPointer<ConnectionCellTextFieldContainer> self(&cell);
  cell.onTabRequest = [self](int delta) {
    if (self) KeyboardFocus::moveFocus(self->field(), delta);
  };
  cell.field().setFont(isMonospaced ? ViewFonts::monoBody() : ViewFonts::body());
  cell.field().setAlignment(textAlignment);
  cell.syncFieldText();
  if (autoFocus) {
    QPointer<ConnectionCellTextFieldContainer> target(&cell);
    // A cell just made may still have no parent or shown window, so both are looked up when the
    // timer fires, not now. With the cell as context, the call is dropped if the cell dies first.
    QTimer::singleShot(0, &cell, [target] {
      if (target && target->parentWidget() && target->window()->isVisible()) target->focusField();
    });
  }
}

}  // namespace ardvex::ui
