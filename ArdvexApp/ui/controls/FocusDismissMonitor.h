#pragma once

#include <optional>

#include <QObject>
#include <QPoint>
#include <QPointer>

class QWidget;

namespace ardvex::ui {

// Ends text editing when the user clicks anything that is not an editable
// control: empty space, a label, a button. One application-wide filter sees
// each left press once, on its way into the window; the click itself is
// always delivered unchanged, and the window's focus is cleared on the turn
// after its release (the field's focus-out then commits as for Return).
// Presses into a line edit, text edit, combo box, spin box, text cell or
// value popup (or anything inside one), and on the places a painted view
// opens its editors (an EditableSurface), are left alone, so moving between
// fields, opening one or a popup while editing works as usual. GUI thread.
class FocusDismissMonitor : public QObject {
 public:
  static FocusDismissMonitor& shared();

  // Installs the filter on the application; a second call adds nothing.
  void install();
  bool isInstalled() const { return installed_; }

  // True when `view` or one of its ancestors is an editable control, or an
  // EditableSurface with an editor at `at` (in `view`'s coordinates, mapped
  // up the chain); without a point a surface counts as no editor.
  static bool isEditableControl(const QWidget* view, std::optional<QPoint> at = std::nullopt);

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  FocusDismissMonitor() = default;
  bool installed_ = false;
  // The window whose last left press landed on no editable control.
  QPointer<QWidget> dismissAfterRelease_;
};

}  // namespace ardvex::ui
