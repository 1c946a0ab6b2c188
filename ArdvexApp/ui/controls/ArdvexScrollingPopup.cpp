/*
 * Builds a value popup from a plain description and applies that description again on demand; make
 * goes through update, so new and refreshed controls receive the same settings.
 */
#include "ArdvexApp/ui/controls/ArdvexScrollingPopup.h"

namespace ardvex::ui {

std::unique_ptr<ArdvexPopupControl> ArdvexScrollingPopup::make(QWidget* parent) const {
  auto control = std::make_unique<ArdvexPopupControl>(parent);
  update(*control);
  control->setSizePolicy(QSizePolicy::Fixed, control->sizePolicy().verticalPolicy());
  return control;
}

void ArdvexScrollingPopup::update(ArdvexPopupControl& control) const {
  control.setOptions(options);
  control.setSelectedValue(selectedValue);
  control.setEnabled(isEnabled);
  control.onSelect = onSelect;
}

}  // namespace ardvex::ui
