#pragma once

#include <functional>
#include <memory>
#include <vector>

#include "ArdvexApp/ui/controls/ArdvexPopupControl.h"

namespace ardvex::ui {

// The settings pages' value popup (the scheduled restart's hour and
// minute): a value the page builds on each refresh. `make` creates the
// control, applies the value and keeps the control at its own width;
// `update` applies it again in the same order (options, selected value,
// enabled flag, callback) through the control's setters, so an unchanged
// list or a value moved by 0.005 or less leaves the menu alone. GUI thread.
struct ArdvexScrollingPopup {
  std::vector<ArdvexPopupControl::Option> options;
  double selectedValue = 0;
  bool isEnabled = true;
  std::function<void(double)> onSelect = [](double) {};

  std::unique_ptr<ArdvexPopupControl> make(QWidget* parent = nullptr) const;
  void update(ArdvexPopupControl& control) const;
};

}  // namespace ardvex::ui
