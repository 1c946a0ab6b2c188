#pragma once

class QApplication;

namespace ardvex::ui {

// The window is always dark, whatever the desktop's theme: the Fusion style
// with a palette of the workspace's colours, set once on the application
// before any window exists.
void applyDarkAppearance(QApplication& application);

}  // namespace ardvex::ui
