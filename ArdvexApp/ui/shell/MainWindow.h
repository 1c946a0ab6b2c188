#pragma once

#include <cstdint>
#include <functional>
#include <optional>

#include <QMainWindow>
#include <QRectF>

namespace ardvex::platform {
class SettingsStore;
}

namespace ardvex::ui {

// The one main window: title "Ardvex", the desktop's own decorations, the
// content view as its central widget. Its frame (decorations included) is
// kept in the settings store under "ArdvexMainWindow" as
// {"x","y","width","height"} on every move and resize once fitted, and read
// back at the next start so that frameGeometry() comes back equal.
// Closing it hides it while a tray can bring it back, else minimises it:
// the process keeps running either way.
//
// Its least size is the content's least size (the pages' minimum, capped by
// the smallest screen) plus the menu bar. A window system that sizes it
// smaller anyway (a tiling or hint-ignoring window manager) gets scroll
// bars: the content sits in a frameless scroll area and is never cut off
// out of reach. GUI thread.
class MainWindow : public QMainWindow {
 public:
  static constexpr const char* kTitle = "Ardvex";
  static constexpr const char* kFrameKey = "ArdvexMainWindow";
  static constexpr const char* kLayoutVersionKey = "ArdvexWindowLayoutVersion";
  static constexpr int kLayoutVersion = 2;

  // Built at its initial content size with `content` as central widget
  // (owned from then on), not shown.
  MainWindow(QWidget* content, platform::SettingsStore& settings);

  // Runs `then` once the window manager has framed the shown window (its
  // decoration margins are known), or after a bounded wait.
  void whenFramed(std::function<void()> then);
  // Sets the minimum sizes for the window's screen and its frame: centred at
  // the preferred size on the first layout, else the restored frame pulled
  // inside the screen's available area. Nothing while minimised. Where the
  // compositor places windows (Wayland) only the size is set.
  void fitToScreen();
  // The frame as it is now, to the settings store.
  void saveFrame();

  void setHidesOnClose(bool hides) { hidesOnClose_ = hides; }
  bool hidesOnClose() const { return hidesOnClose_; }
  // How the window's taskbar entry is taken away (skip true) or given back,
  // by native window id; empty where the window system cannot.
  using SkipTaskbar = std::function<bool(uintptr_t window, bool skip)>;
  void setSkipTaskbarHandler(SkipTaskbar handler) { skipTaskbar_ = std::move(handler); }
  bool canHideTaskbarEntry() const { return static_cast<bool>(skipTaskbar_); }
  // Whether the taskbar lists the window; false where that cannot be set.
  bool setTaskbarEntryVisible(bool visible);
  bool taskbarEntryVisible() const { return taskbarEntryVisible_; }

  QMarginsF frameMarginsNow() const;
  // The hosted content view, inside the window's scroll area.
  QWidget& content() { return *content_; }
  const std::optional<QRectF>& restoredFrame() const { return restoredFrame_; }

 protected:
  void closeEvent(QCloseEvent* event) override;
  void moveEvent(QMoveEvent* event) override;
  void resizeEvent(QResizeEvent* event) override;
  void showEvent(QShowEvent* event) override;

 private:
  void applySkipTaskbar();

  platform::SettingsStore& settings_;
  QWidget* content_;
  SkipTaskbar skipTaskbar_;
  std::optional<QRectF> restoredFrame_;
  bool fitted_ = false;
  bool hidesOnClose_ = false;
  bool taskbarEntryVisible_ = true;
};

}  // namespace ardvex::ui
