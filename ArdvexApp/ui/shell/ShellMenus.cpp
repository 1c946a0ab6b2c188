/*
 * Builds the shell's two menus, the tray's as rows of data and the window's as Qt actions, with
 * both leading to calls on the same AppDelegate. The callbacks hold the delegate by reference, so
 * it must outlive the rows and the window's actions. Whether Manual is enabled is read from
 * manualURL() once, while each menu is built; a later change of the address does not reach a menu
 * already made.
 */
#include "ArdvexApp/ui/shell/ShellMenus.h"

#include <QMainWindow>
#include <QMenu>
#include <QMenuBar>

#include "ArdvexApp/ui/shell/AppDelegate.h"

namespace ardvex::ui {
namespace {

// Returns the action so that the caller can adjust it, as the Help menu does for Manual. `title`
// is decoded as UTF-8, which the "…" in some titles needs.
QAction* addCommand(QMenu& menu, const char* title, const QKeySequence& shortcut, std::function<void()> run) {
  QAction* action = menu.addAction(QString::fromUtf8(title));
  if (!shortcut.isEmpty()) {
    action->setShortcut(shortcut);
    // The window's shortcuts work wherever its focus is, the menu closed.
    action->setShortcutContext(Qt::WindowShortcut);
  }
  // With the action as context too, the connection and the stored callback go away together with
  // the action.
  QObject::connect(action, &QAction::triggered, action, [run = std::move(run)] { run(); });
  return action;
}

}  // namespace

// Rows with an empty title and a null callback are the separators, so code that runs a row's
// callback must expect null there.
std::vector<platform::TrayMenuRow> statusMenuRows(AppDelegate& shell) {
  return {
      {"About", "", [&shell] { shell.showAbout(); }},
      {"Settings", "Ctrl+,", [&shell] { shell.showSettingsWindow(); }},
      {"", "", nullptr},
      {"Save Configuration", "", [&shell] { shell.saveConfigToFile(); }},
      {"Restore Configuration", "", [&shell] { shell.restoreConfigFromFile(); }},
      {"", "", nullptr},
      {"Manual", "", [&shell] { shell.openManual(); }, !shell.manualURL().isEmpty()},
      {"Check for Software Update…", "", [&shell] { shell.checkForUpdates(); }},
      {"", "", nullptr},
      {"Quit Ardvex", "Ctrl+Q", [&shell] { shell.quit(); }},
  };
}

void installMenuBar(QMainWindow& window, AppDelegate& shell) {
  // menuBar() creates the bar on first use and the window owns it. Calling this function twice on
  // a window would append a second set of menus.
  QMenuBar* bar = window.menuBar();
  QMenu* application = bar->addMenu(QStringLiteral("Ardvex"));
  addCommand(*application, "About Ardvex", {}, [&shell] { shell.showAbout(); });
  application->addSeparator();
  addCommand(*application, "Settings…", QKeySequence(QStringLiteral("Ctrl+,")), [&shell] { shell.showSettingsWindow(); });
  application->addSeparator();
  addCommand(*application, "Save configuration", QKeySequence(QStringLiteral("Ctrl+S")),
             [&shell] { shell.saveConfigToFile(); });
  addCommand(*application, "Restore configuration from file", QKeySequence(QStringLiteral("Ctrl+O")),
             [&shell] { shell.restoreConfigFromFile(); });
  application->addSeparator();
  addCommand(*application, "Quit Ardvex", QKeySequence(QStringLiteral("Ctrl+Q")), [&shell] { shell.quit(); });

  QMenu* windowMenu = bar->addMenu(QStringLiteral("Window"));
  // These commands pass no window: `window` only supplies the bar, and the delegate settles what
  // they act on.
  addCommand(*windowMenu, "Minimize", QKeySequence(QStringLiteral("Ctrl+M")), [&shell] { shell.minimizeKeyWindow(); });
  addCommand(*windowMenu, "Zoom", {}, [&shell] { shell.zoomKeyWindow(); });
  windowMenu->addSeparator();
  addCommand(*windowMenu, "Bring All to Front", {}, [&shell] { shell.bringAllToFront(); });

  QMenu* help = bar->addMenu(QStringLiteral("Help"));
  QAction* manual = addCommand(*help, "Manual", {}, [&shell] { shell.openManual(); });
  manual->setEnabled(!shell.manualURL().isEmpty());
  addCommand(*help, "Check for Software Update…", {}, [&shell] { shell.checkForUpdates(); });
}

}  // namespace ardvex::ui
