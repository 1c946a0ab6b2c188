#pragma once

#include <vector>

#include "platform/desktop/TrayIcon.h"

class QMainWindow;

namespace ardvex::ui {

class AppDelegate;

// The tray's ten rows: About, Settings (Ctrl+,), Save Configuration,
// Restore Configuration, Manual, Check for Software Update…, Quit Ardvex
// (Ctrl+Q), with three separators. Without a site "Manual" is disabled,
// here and in the window's Help menu.
std::vector<platform::TrayMenuRow> statusMenuRows(AppDelegate& shell);

// The window's menu bar: the application menu ("Ardvex": About Ardvex,
// Settings…, Save configuration, Restore configuration from file, Quit
// Ardvex), Window (Minimize, Zoom, Bring All to Front) and Help (Manual,
// Check for Software Update…). Ctrl stands where the other desktop has
// Command; no command makes a new window or document.
void installMenuBar(QMainWindow& window, AppDelegate& shell);

}  // namespace ardvex::ui
