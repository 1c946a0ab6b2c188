#pragma once

#include <functional>
#include <optional>

#include <QString>
#include <QWidget>

#include "ArdvexApp/ui/controls/Binding.h"
#include "ArdvexApp/ui/controls/TextCellChrome.h"

namespace ardvex::ui {

class ArdvexActivatingTextField;

using TextBinding = Binding<QString>;

// The one editable single-line text cell: a line edit inset 6 px left and
// right, 18 px high and vertically centred, with a chrome painted by the
// cell that follows hover, focus and the enabled flag.
//
// Editing runs from the field's focus-in to its focus-out, except that a
// focus-out because another window became active or a popup (a menu, the
// field's context menu) opened is no end: switching windows or answering an
// alert must not commit half-typed text. Return, Up and Down end editing by
// clearing the focus (Up and Down then report -1 and +1); Escape ends it
// the same way after putting back the text it began with (binding too).
// Tab and Backtab are reported and never typed, and the owner moves the
// focus. Every edit
// is passed through `sanitize` and the caret put at the end when it
// changed something; the binding gets the cleaned text.
//
// A disabled cell (isControlEnabled false) takes every click itself, so its
// field never gains focus, shows no I-beam and shows `lockedTooltip`.
// Setters take effect at once, in the order an owner calls them. GUI thread.
class ConnectionCellTextFieldContainer : public QWidget {
 public:
  explicit ConnectionCellTextFieldContainer(bool secure, QWidget* parent = nullptr);
  ~ConnectionCellTextFieldContainer() override;

  ArdvexActivatingTextField& field() { return *field_; }

  void setText(TextBinding binding);
  void setPlaceholder(const QString& placeholder);
  void setShadowOnlyChrome(bool on);
  void setDrawsChrome(bool on);
  void setAlwaysShowChrome(bool on);
  void setLockedTooltip(std::optional<QString> tooltip);
  void setUnlockedTooltip(std::optional<QString> tooltip);
  void setControlEnabled(bool enabled);

  bool isControlEnabled() const { return flags_.enabled; }
  bool isHovered() const { return flags_.hovered; }
  bool isFocused() const { return flags_.focused; }
  const TextCellChrome& chrome() const { return chrome_; }

  std::function<QString(const QString&)> sanitize;  // none: the text as typed
  std::function<void()> onTextChanged = [] {};
  std::function<void()> onActivate = [] {};
  std::function<void(bool)> onFocusChanged = [](bool) {};
  std::function<void()> onCommit = [] {};
  std::function<void(int)> onMoveSelection = [](int) {};
  std::function<void(int)> onTabRequest = [](int) {};
  std::function<void(bool)> onHoverChanged = [](bool) {};

  // Copies the bound text into the field unless an edit is in progress.
  void syncFieldText();
  // Makes the field the focus of its window (the owner's Tab moves do so).
  void focusField();
  // Ends an edit in progress as Return does, also one left open while
  // another window was active (the owner's rows changed under it).
  void endEditing();

 protected:
  void paintEvent(QPaintEvent* event) override;
  void resizeEvent(QResizeEvent* event) override;
  void mousePressEvent(QMouseEvent* event) override;
  void enterEvent(QEnterEvent* event) override;
  void leaveEvent(QEvent* event) override;

 private:
  void applyEnabledState();
  void applyTooltip();
  void updateChrome();
  void applySanitizedEdit();
  bool handleCommand(QKeyEvent& event);
  void editingBegan();
  void editingEnded();

  ArdvexActivatingTextField* field_;
  TextBinding text_;
  std::optional<QString> lockedTooltip_;
  std::optional<QString> unlockedTooltip_;
  TextCellChromeFlags flags_;
  TextCellChrome chrome_;
  QString editStartText_;  // the field's text when the edit began
};

}  // namespace ardvex::ui
