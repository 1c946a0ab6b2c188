#pragma once

#include <QAbstractButton>
#include <QWidget>

#include "ArdvexApp/state/model/SettingEnumerations.h"

namespace ardvex::app {
class BridgeAppState;
}

namespace ardvex::ui {

// The bar over every page: the page's title and one-line subtitle, and the
// interface lock button at the trailing end. The lock itself (its PIN
// dialogs and what it refuses) is the state's; the header shows it and
// asks for the change.
class ArdvexPageHeader : public QWidget {
 public:
  explicit ArdvexPageHeader(app::BridgeAppState& state, QWidget* parent = nullptr);

  static QString title(app::WorkspaceTab tab);
  static QString subtitle(app::WorkspaceTab tab);
  // The subtitle as painted at the present width (cut to one line).
  QString paintedSubtitle() const;
  QAbstractButton& lockButton() { return *lockButton_; }

  // The lock button's action: unlock when locked, else lock; each runs its
  // own modal PIN dialog.
  void toggleInterfaceLock();

  QSize sizeHint() const override;

 protected:
  void paintEvent(QPaintEvent* event) override;
  void resizeEvent(QResizeEvent* event) override;

 private:
  QRectF titlesRect() const;
  void updateLockButton();

  app::BridgeAppState& state_;
  QAbstractButton* lockButton_;
};

}  // namespace ardvex::ui
