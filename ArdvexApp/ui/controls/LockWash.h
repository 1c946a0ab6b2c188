#pragma once

#include <QWidget>

namespace ardvex::ui {

// The interface lock's dimming of a page: the window colour at alpha 0.6
// over it, which reads exactly as the page at opacity 0.4. A plain child
// laid over the page, transparent to the mouse so rows still select; an
// opacity effect would re-render the whole page for every meter change.
// The owner sizes it to the page, shows it while locked and raises it.
class LockWash final : public QWidget {
 public:
  explicit LockWash(QWidget* parent);

 protected:
  void paintEvent(QPaintEvent* event) override;
};

}  // namespace ardvex::ui
