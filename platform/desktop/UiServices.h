#pragma once

#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace ardvex::platform {

// What the state object asks of the desktop: modal alerts, file panels, the
// beep and a few window services. GUI thread. Alerts, PIN fields, panels
// and the beep get their Widgets form with the application's lifecycle; the
// window services with the shell; until then the fake answers.
class UiServices {
 public:
  static constexpr int kFirstButtonResponse = 1000;

  struct Alert {
    std::string title;
    std::string message;
    std::vector<std::string> buttons;  // the first is the default
    bool warning = false;
    // Two masked fields (a PIN and its confirmation), when asked for.
    std::optional<std::pair<std::string, std::string>> pinFieldPlaceholders;
  };
  struct AlertAnswer {
    int response = kFirstButtonResponse;  // 1000 + index of the chosen button
    std::optional<std::pair<std::string, std::string>> pins;
  };
  struct FilePanel {
    std::string title;
    std::string suggestedName;               // save panels
    // Without the dot. A save panel gives a name whose extension is none of
    // these the first one appended (backup.txt -> backup.txt.ardvex).
    std::vector<std::string> fileExtensions;
    std::string folder;                      // where it opens; empty: where the last panel was answered, else Documents
    std::string filterName;                  // what the panel calls those files
    bool allFilesToo = false;                // open panels: any file may be chosen as well
  };

  virtual ~UiServices() = default;

  virtual AlertAnswer runModalAlert(const Alert& alert) = 0;
  virtual std::optional<std::string> chooseFileToOpen(const FilePanel& panel) = 0;
  virtual std::optional<std::string> chooseFileToSave(const FilePanel& panel) = 0;
  virtual std::optional<std::string> chooseFolder(const FilePanel& panel) = 0;
  virtual void beep() = 0;
  virtual void bringWindowToFront() = 0;
  virtual void endEditing() = 0;
  virtual void setTaskbarEntryVisible(bool visible) = 0;
  virtual bool trayAvailable() const = 0;
};

// Answers from a script; records what was asked.
class FakeUiServices final : public UiServices {
 public:
  std::vector<AlertAnswer> alertAnswers;  // taken in order; then the first button
  std::vector<Alert> alerts;
  std::optional<std::string> openAnswer;
  std::optional<std::string> saveAnswer;
  std::optional<std::string> folderAnswer;
  std::vector<FilePanel> panels;
  int beeps = 0;
  int windowToFront = 0;
  int editingEnded = 0;
  std::optional<bool> taskbarEntryVisible;
  bool tray = false;

  AlertAnswer runModalAlert(const Alert& alert) override {
    alerts.push_back(alert);
    if (alertAnswers.empty()) return {};
    auto answer = alertAnswers.front();
    alertAnswers.erase(alertAnswers.begin());
    return answer;
  }
  std::optional<std::string> chooseFileToOpen(const FilePanel& panel) override {
    panels.push_back(panel);
    return openAnswer;
  }
  std::optional<std::string> chooseFileToSave(const FilePanel& panel) override {
    panels.push_back(panel);
    return saveAnswer;
  }
  std::optional<std::string> chooseFolder(const FilePanel& panel) override {
    panels.push_back(panel);
    return folderAnswer;
  }
  void beep() override { ++beeps; }
  void bringWindowToFront() override { ++windowToFront; }
  void endEditing() override { ++editingEnded; }
  void setTaskbarEntryVisible(bool visible) override { taskbarEntryVisible = visible; }
  bool trayAvailable() const override { return tray; }
};

}  // namespace ardvex::platform
