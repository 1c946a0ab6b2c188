#pragma once

#include <QPoint>

namespace ardvex::ui {

// A painted view that opens its editors on a press (text cells drawn until
// clicked, choices drawn until opened) says where those lie, so that the
// focus dismissal treats a press there as one on an editable control and
// leaves the editor it opens alone. A widget inherits this beside QWidget.
// GUI thread.
class EditableSurface {
 public:
  // `local` is in the widget's own coordinates.
  virtual bool isEditableAt(QPoint local) const = 0;

 protected:
  ~EditableSurface() = default;
};

}  // namespace ardvex::ui
