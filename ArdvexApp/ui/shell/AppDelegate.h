#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <QObject>
#include <QString>
#include <QUrl>

#include "platform/desktop/TrayIcon.h"
#include "platform/desktop/UiServices.h"

class QSessionManager;

namespace ardvex::app {
class BridgeAppState;
}

namespace ardvex::ui {

class AboutWindowController;
class MainWindow;

// What the shell takes from the machine; tests give fakes.
struct ShellEnvironment {
  // Builds the one state object, handing it the shell's desktop services.
  std::function<std::unique_ptr<app::BridgeAppState>(std::shared_ptr<platform::UiServices>)> makeState;
  // Alerts, panels and the beep (the Widgets forms, or a fake).
  std::shared_ptr<platform::UiServices> dialogs;
  std::shared_ptr<platform::TrayIcon> tray;
  // The idle inhibitor: a token, or -1 when none could be taken.
  std::function<int()> beginActivity = [] { return -1; };
  std::function<void(int)> endActivity = [](int) {};
  // Takes the main window's taskbar entry away (skip) or back, by native
  // window id; empty: the window system's way where it has one (X11).
  std::function<bool(uintptr_t window, bool skip)> skipTaskbar;
  // Opens a web address in the user's browser.
  std::function<void(const QUrl&)> openUrl = [](const QUrl&) {};
  // Runs once the termination sequence has ended (the program quits its
  // event loop).
  std::function<void()> onTerminated = [] {};
  QString version;
  // The product's site; empty: no "Manual", no links.
  QUrl site;
};

// The application's spine: the launch sequence, the one quit rule, the
// termination sequence, the main window, the tray and the menu commands.
// Owns the state object for the life of the process. GUI thread.
class AppDelegate : public QObject {
 public:
  static constexpr const char* kActivityReason = "Ardvex must keep realtime audio and Direct UDP transport running";

  explicit AppDelegate(ShellEnvironment environment);
  ~AppDelegate() override;

  // Icon, state, tray, window (shown and raised); once the window manager
  // has framed it: fit, permission preflight, the one autostart, focus
  // dismissal, idle inhibitor, updater.
  void launch();
  bool hasLaunched() const { return launched_; }
  // The steps of launch() as they ran, by name (a record for diagnosis).
  const std::vector<std::string>& launchSteps() const { return launchSteps_; }

  // The main window back: restored if minimised, shown, raised, active.
  void showMainWindow();

  // The quit rule every path takes (menus, tray, Ctrl+Q, the session
  // manager): no state: yes; locked: one beep and no; else the state's
  // question. True: the termination sequence has run.
  bool shouldTerminate();
  bool requestQuit();
  // A quit the system insists on (SIGTERM, SIGINT, SIGHUP): open dialogs are
  // closed and the termination sequence runs without asking, even locked.
  void terminateWithoutAsking();
  // The X11 session manager's commit request: only when it allows
  // interaction, the quit rule decides whether the session may end.
  void commitData(QSessionManager& manager);
  // The decision behind commitData: false cancels the session's end; true
  // lets it go on, after the termination sequence when the user was asked.
  bool allowSessionEnd(bool interactionAllowed);
  // Pending save and settings flushed, frame saved, engine stopped, then
  // the transport, then the idle inhibitor given back. Runs once.
  void runTerminationSequence();
  bool hasTerminated() const { return terminated_; }

  // ---- Menu commands.
  void showAbout();
  // "Settings…" (menu, tray, Ctrl+,): the main window brought forward on
  // the General page, from wherever it was, hidden or not.
  void showSettingsWindow();
  void saveConfigToFile();
  void restoreConfigFromFile();
  void openManual();
  void checkForUpdates();
  void quit() { requestQuit(); }
  void minimizeKeyWindow();
  void zoomKeyWindow();
  void bringAllToFront();

  app::BridgeAppState* state() { return state_.get(); }
  MainWindow* mainWindow() { return window_; }
  AboutWindowController* aboutWindowController() { return about_.get(); }
  bool hasAutostartedEngine() const { return hasAutostartedEngine_; }
  int activityToken() const { return activity_; }
  const ShellEnvironment& environment() const { return environment_; }
  // The manual's address: the site's "/manual/"; empty without a site.
  QUrl manualURL() const;

 private:
  class ShellUiServices;
  void finishLaunch();
  void buildStatusItem();
  void makeMainWindow();
  void autostart();

  ShellEnvironment environment_;
  std::shared_ptr<ShellUiServices> ui_;
  std::unique_ptr<app::BridgeAppState> state_;
  MainWindow* window_ = nullptr;  // owned here, deleted before the state
  std::unique_ptr<AboutWindowController> about_;
  int activity_ = -1;
  bool launched_ = false;
  bool hasAutostartedEngine_ = false;
  bool terminated_ = false;
  std::vector<std::string> launchSteps_;
};

}  // namespace ardvex::ui
