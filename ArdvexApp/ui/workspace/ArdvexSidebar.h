#pragma once

#include <functional>
#include <optional>

#include <QUrl>
#include <QWidget>

#include "ArdvexApp/state/model/SettingEnumerations.h"

class QAbstractButton;
class QLabel;

namespace ardvex::app {
class BridgeAppState;
}

namespace ardvex::ui {

// The fixed-width column at the window's left: the brand header, one row
// per workspace tab (a click selects it, locked or not), free space and the
// footer with the version and the product site's link.
class ArdvexSidebar : public QWidget {
 public:
  explicit ArdvexSidebar(app::BridgeAppState& state, QWidget* parent = nullptr);

  // ceil(widest tab title in 15 pt semibold + 76), measured once.
  static int sidebarWidth();
  // The application's version, else "1.0.6"; read once.
  static QString appVersionText();
  static QString tabTitle(app::WorkspaceTab tab);

  QAbstractButton& tabRow(app::WorkspaceTab tab);
  const std::optional<app::WorkspaceTab>& hoveredTab() const { return hoveredTab_; }
  // Null when the build names no product site.
  QLabel* siteLink() { return siteLink_; }
  // Opens the product site; the desktop's browser by default.
  std::function<void(const QUrl&)> openURL;

  // The row hover rule: entering takes the hover, leaving drops it only
  // when the row still holds it.
  void updateHoveredTab(app::WorkspaceTab tab, bool inside);

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  app::BridgeAppState& state_;
  std::optional<app::WorkspaceTab> hoveredTab_;
  QAbstractButton* rows_[4] = {};
  QLabel* siteLink_ = nullptr;
};

}  // namespace ardvex::ui
