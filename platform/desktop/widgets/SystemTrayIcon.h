#pragma once

#include <memory>

#include <QIcon>

#include "platform/desktop/TrayIcon.h"

class QMenu;
class QSystemTrayIcon;

namespace ardvex::platform {

// TrayIcon over QSystemTrayIcon (the desktop's StatusNotifierItem or XEmbed
// tray). The menu's shortcuts are shown, not bound: a tray menu has no
// window to take keys from. Needs a QApplication.
class SystemTrayIcon final : public TrayIcon {
 public:
  explicit SystemTrayIcon(QIcon icon);
  ~SystemTrayIcon() override;

  bool available() const override;
  void install(const std::string& tooltip, std::vector<TrayMenuRow> rows,
               std::function<void()> onActivated) override;

 private:
  QIcon icon_;
  std::unique_ptr<QMenu> menu_;
  std::unique_ptr<QSystemTrayIcon> tray_;
};

}  // namespace ardvex::platform
