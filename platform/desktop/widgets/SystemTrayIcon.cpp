/*
 * Turns the given rows into a Qt menu and tray icon whose signals run the callbacks handed over at
 * install.
 */
#include "platform/desktop/widgets/SystemTrayIcon.h"

#include <QMenu>
#include <QSystemTrayIcon>

namespace ardvex::platform {

SystemTrayIcon::SystemTrayIcon(QIcon icon) : icon_(std::move(icon)) {}

// Defined here, where QMenu and QSystemTrayIcon are complete, as unique_ptr needs that to delete
// them; the header only forward-declares both.
SystemTrayIcon::~SystemTrayIcon() = default;

bool SystemTrayIcon::available() const { return QSystemTrayIcon::isSystemTrayAvailable(); }

void SystemTrayIcon::install(const std::string& tooltip, std::vector<TrayMenuRow> rows,
                             std::function<void()> onActivated) {
  if (!available()) return;
  menu_ = std::make_unique<QMenu>();
  for (auto& row : rows) {
    if (row.isSeparator()) {
      menu_->addSeparator();
      continue;
    }
    QAction* action = menu_->addAction(QString::fromStdString(row.title));
    action->setEnabled(row.enabled);
    if (!row.shortcut.empty()) {
      action->setShortcut(QKeySequence(QString::fromStdString(row.shortcut)));
      action->setShortcutContext(Qt::WidgetShortcut);
    }
    // The rows die with this call, so each callback moves into its connection.
    QObject::connect(action, &QAction::triggered, action, [run = std::move(row.action)] {
      if (run) run();
    });
  }
  tray_ = std::make_unique<QSystemTrayIcon>(icon_);
  tray_->setToolTip(QString::fromStdString(tooltip));
  // The icon doesn't own the menu; tray_ is declared after menu_, so it is destroyed first.
  tray_->setContextMenu(menu_.get());
  QObject::connect(tray_.get(), &QSystemTrayIcon::activated, tray_.get(),
                   [run = std::move(onActivated)](QSystemTrayIcon::ActivationReason reason) {
                     // Middle and context clicks carry other reasons and are ignored.
                     if (reason == QSystemTrayIcon::Trigger && run) run();
                   });
  tray_->show();
}

}  // namespace ardvex::platform
