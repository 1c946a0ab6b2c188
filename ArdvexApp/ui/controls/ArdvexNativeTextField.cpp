#include "ArdvexApp/ui/controls/ArdvexNativeTextField.h"

#include <QPointer>
#include <QTimer>

#include "ArdvexApp/ui/controls/ArdvexActivatingTextField.h"
#include "ArdvexApp/ui/controls/FieldTextSanitizer.h"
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
  cell.onHoverChanged = [](bool) {};
  cell.onMoveSelection = [](int) {};
  cell.onTabRequest = [](int) {};
  cell.field().setFont(isMonospaced ? ViewFonts::monoBody() : ViewFonts::body());
  cell.field().setAlignment(textAlignment);
  cell.syncFieldText();
  if (autoFocus) {
    QPointer<ConnectionCellTextFieldContainer> target(&cell);
    QTimer::singleShot(0, &cell, [target] {
      if (target && target->parentWidget() && target->window()->isVisible()) target->focusField();
    });
  }
}

}  // namespace ardvex::ui
