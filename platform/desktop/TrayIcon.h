#pragma once

#include <functional>
#include <string>
#include <vector>

namespace ardvex::platform {

// One row of the tray's menu: a command with an optional shortcut text
// ("Ctrl+Q"), or a separator (empty title). A disabled row is shown dimmed
// and does nothing.
struct TrayMenuRow {
  std::string title;
  std::string shortcut;
  std::function<void()> action;
  bool enabled = true;

  bool isSeparator() const { return title.empty(); }
};

// The application's icon in the desktop's tray, with its menu. Built once
// and kept until the process ends. GUI thread.
class TrayIcon {
 public:
  virtual ~TrayIcon() = default;

  // Whether the desktop shows tray icons at all; without one, a hidden
  // window could not be reached again.
  virtual bool available() const = 0;
  // Shows the icon with its tooltip and menu; `onActivated` runs on a plain
  // click on the icon. Does nothing without a tray.
  virtual void install(const std::string& tooltip, std::vector<TrayMenuRow> rows,
                       std::function<void()> onActivated) = 0;
};

// Records what it was given; tests choose whether a tray exists and pick
// rows by title.
class FakeTrayIcon final : public TrayIcon {
 public:
  explicit FakeTrayIcon(bool available) : available_(available) {}

  bool available() const override { return available_; }
  void install(const std::string& tooltip, std::vector<TrayMenuRow> rows,
               std::function<void()> onActivated) override {
    ++installs;
    this->tooltip = tooltip;
    this->rows = std::move(rows);
    this->onActivated = std::move(onActivated);
  }

  // Runs the row titled `title`; false when there is none.
  bool trigger(const std::string& title) {
    for (const auto& row : rows) {
      if (row.title == title && row.action && row.enabled) {
        row.action();
        return true;
      }
    }
    return false;
  }

  int installs = 0;
  std::string tooltip;
  std::vector<TrayMenuRow> rows;
  std::function<void()> onActivated;

 private:
  bool available_;
};

}  // namespace ardvex::platform
