#pragma once

#include <functional>
#include <memory>
#include <optional>

#include <QString>

#include "ArdvexApp/ui/controls/ConnectionCellTextFieldContainer.h"

namespace ardvex::ui {

// The settings pages' text field: one text cell configured from a value the
// page builds on each refresh. `make` creates the cell (secure or not, fixed
// for its life) and configures it; `update` configures an existing cell
// again, in the same order. Without a sanitiser of its own the field cleans
// what is typed with sanitizeFieldText. GUI thread.
struct ArdvexNativeTextField {
  bool isEnabled = true;
  TextBinding text;
  QString placeholder;
  bool isMonospaced = false;
  bool isSecure = false;
  Qt::Alignment textAlignment = Qt::AlignLeft;
  bool alwaysShowChrome = true;
  bool shadowOnlyChrome = false;
  std::optional<QString> lockedTooltip;
  std::optional<QString> unlockedTooltip;
  std::function<QString(const QString&)> sanitize;
  // Every update with this set queues a focus request, run after the
  // current event when the cell is in a shown window.
  bool autoFocus = false;
  std::function<void()> onTextChanged = [] {};
  std::function<void()> onActivate = [] {};
  std::function<void(bool)> onFocusChanged = [](bool) {};
  std::function<void()> onCommit = [] {};

  std::unique_ptr<ConnectionCellTextFieldContainer> make(QWidget* parent = nullptr) const;
  void update(ConnectionCellTextFieldContainer& cell) const;
};

}  // namespace ardvex::ui
