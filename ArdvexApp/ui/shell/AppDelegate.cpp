/*
 * Carries the application from launch to termination. launch() builds the state, the tray and the
 * window in that order, and finishLaunch() does the rest once the window is framed. The state
 * reaches the desktop through ShellUiServices, which calls back into this delegate and so must
 * cope with a window that does not exist yet. User quits, forced quits and session ends that allow
 * a question meet in runTerminationSequence(), where terminated_ lets the work happen once.
 */
#include "ArdvexApp/ui/shell/AppDelegate.h"

#include <QApplication>
#include <QDialog>
#include <QSessionManager>
#include <QTimer>
#include <QWindow>

#include "ArdvexApp/state/BridgeAppState.h"
#include "ArdvexApp/ui/controls/FocusDismissMonitor.h"
#include "ArdvexApp/ui/shell/AboutWindowController.h"
#include "ArdvexApp/ui/shell/ArdvexUpdater.h"
#include "ArdvexApp/ui/shell/MainWindow.h"
#include "ArdvexApp/ui/shell/ShellMenus.h"
#include "ArdvexApp/ui/shell/SymbolGlyphs.h"
#include "ArdvexApp/ui/shell/TaskbarEntry.h"
#include "ArdvexApp/ui/workspace/ContentView.h"

namespace ardvex::ui {

// The state object's desktop: alerts, panels and the beep from the dialogs
// given, the window services on the main window, the tray's presence from
// the tray seam.
class AppDelegate::ShellUiServices final : public platform::UiServices {
 public:
  ShellUiServices(AppDelegate& shell, std::shared_ptr<platform::UiServices> dialogs)
      : shell_(shell), dialogs_(std::move(dialogs)) {}

  AlertAnswer runModalAlert(const Alert& alert) override { return dialogs_->runModalAlert(alert); }
  std::optional<std::string> chooseFileToOpen(const FilePanel& panel) override {
    return dialogs_->chooseFileToOpen(panel);
  }
  std::optional<std::string> chooseFileToSave(const FilePanel& panel) override {
    return dialogs_->chooseFileToSave(panel);
  }
  std::optional<std::string> chooseFolder(const FilePanel& panel) override { return dialogs_->chooseFolder(panel); }
  void beep() override { dialogs_->beep(); }
  void bringWindowToFront() override { shell_.showMainWindow(); }
  void endEditing() override {
    // The state is built before the window and may call in during that time.
    if (shell_.window_ == nullptr) return;
    // A window's focusWidget() is remembered even while the window is inactive, so an edit ends
    // there too.
    if (QWidget* focus = shell_.window_->focusWidget()) focus->clearFocus();
  }
  void setTaskbarEntryVisible(bool visible) override {
    // A request that comes before the window exists is dropped here; makeMainWindow() reads
    // showInDock() and makes up for it.
    if (shell_.window_ != nullptr) shell_.window_->setTaskbarEntryVisible(visible);
  }
  // Hiding the taskbar entry needs both a tray to come back through and a
  // window system that lets the entry go.
  bool trayAvailable() const override {
    return shell_.environment_.tray->available() && static_cast<bool>(shell_.environment_.skipTaskbar);
  }

 private:
  AppDelegate& shell_;
  std::shared_ptr<platform::UiServices> dialogs_;
};

AppDelegate::AppDelegate(ShellEnvironment environment) : environment_(std::move(environment)) {
  ui_ = std::make_shared<ShellUiServices>(*this, environment_.dialogs);
  // A handler supplied by the environment wins. If neither source provides one it stays empty, and
  // trayAvailable() then reports false.
  if (!environment_.skipTaskbar && TaskbarEntry::supported()) environment_.skipTaskbar = TaskbarEntry::setSkipTaskbar;
}

// The window's content was built on a reference to the state, so the window goes first. Clearing
// window_ before state_.reset() lets any service call made during the state's teardown hit the
// null checks.
AppDelegate::~AppDelegate() {
  about_.reset();
  delete window_;
  window_ = nullptr;
  state_.reset();
}

void AppDelegate::launch() {
  // launched_ turns true only at the end of finishLaunch(), so the recorded steps are what stop a
  // second call while the window is still waiting for its frame.
  if (launched_ || !launchSteps_.empty()) return;
  QApplication::setWindowIcon(QIcon(QPixmap::fromImage(applicationIconImage(512))));
  launchSteps_.push_back("icon");
  state_ = environment_.makeState(ui_);
  launchSteps_.push_back("state");
  buildStatusItem();
  makeMainWindow();
  window_->show();
  window_->raise();
  window_->activateWindow();
  launchSteps_.push_back("window shown");
  // If the window already counts as framed, finishLaunch() runs inside this call, before launch()
  // returns.
  window_->whenFramed([this] { finishLaunch(); });
}

void AppDelegate::finishLaunch() {
  window_->fitToScreen();
  launchSteps_.push_back("fit");
  state_->runPermissionPreflight();
  launchSteps_.push_back("preflight");
  autostart();
  FocusDismissMonitor::shared().install();
  launchSteps_.push_back("focus dismissal");
  // Negative means no token is held; 0 is a valid token. Failing to get one is only logged, and
  // the launch goes on.
  if (activity_ < 0) {
    activity_ = environment_.beginActivity();
    if (activity_ < 0) state_->logStatus("Idle inhibitor not held: no system bus or login manager");
  }
  launchSteps_.push_back("activity");
  ArdvexUpdater::shared();
  launchSteps_.push_back("updater");
  launched_ = true;
}

void AppDelegate::autostart() {
  if (hasAutostartedEngine_) return;
  // Set before the calls below, so a nested call cannot start the engine twice.
  hasAutostartedEngine_ = true;
  state_->logStatus("Audio thread initialized and running");
  state_->setEngineEnabled(true);
  state_->startConnection(/*useStartupDelay=*/true, /*preserveAudio=*/false);
  launchSteps_.push_back("autostart");
  state_->restoreRestartSchedule();
}

void AppDelegate::buildStatusItem() {
  // The environment must supply a tray object even where no tray can be shown; available() tells
  // the two cases apart.
  environment_.tray->install("Ardvex", statusMenuRows(*this), [this] { showMainWindow(); });
  launchSteps_.push_back("tray");
}

void AppDelegate::makeMainWindow() {
  window_ = new MainWindow(new ContentView(*state_), *state_->platform().settings);
  // Read once, after the tray was installed. Without a tray a hidden window would have no icon to
  // bring it back, so closing minimises it instead.
  window_->setHidesOnClose(environment_.tray->available());
  window_->setSkipTaskbarHandler(environment_.skipTaskbar);
  // The state applied a stored "hidden" before there was a window.
  if (!state_->showInDock() && ui_->trayAvailable()) window_->setTaskbarEntryVisible(false);
  installMenuBar(*window_, *this);
  launchSteps_.push_back("window built");
}

void AppDelegate::showMainWindow() {
  if (window_ == nullptr) return;
  // show() alone would leave a minimised window minimised.
  if (window_->isMinimized()) window_->showNormal();
  window_->show();
  window_->raise();
  window_->activateWindow();
}

// Only decides. A caller that gets true must run the termination sequence itself, as requestQuit()
// and allowSessionEnd() do. The lock is checked first, so a locked interface beeps without showing
// the question.
bool AppDelegate::shouldTerminate() {
  if (!state_) return true;
  if (state_->isUILocked()) {
    ui_->beep();
    return false;
  }
  return state_->confirmQuit();
}

bool AppDelegate::requestQuit() {
  if (terminated_) return true;
  if (!shouldTerminate()) return false;
  runTerminationSequence();
  return true;
}

void AppDelegate::terminateWithoutAsking() {
  if (terminated_) return;
  // A dialog's own event loop is on the stack: close every one, and end on
  // a later turn, once they have returned.
  while (QWidget* modal = QApplication::activeModalWidget()) {
    if (auto* dialog = qobject_cast<QDialog*>(modal)) {
      // exec() then returns Rejected, so the code waiting on the dialog sees a cancel.
      dialog->reject();
    } else {
      modal->close();
    }
    // The same widget still being modal means it refused to close; without this check the loop
    // would spin forever.
    if (QApplication::activeModalWidget() == modal) break;
  }
  // Two forced quits in a row may queue two of these; the second finds terminated_ set and
  // returns.
  QTimer::singleShot(0, this, [this] { runTerminationSequence(); });
}

void AppDelegate::commitData(QSessionManager& manager) {
  const bool interaction = manager.allowsInteraction();
  const bool mayEnd = allowSessionEnd(interaction);
  // Interaction is given back only after the question, which needs it while it is on screen.
  if (interaction) manager.release();
  if (!mayEnd) manager.cancel();
}

bool AppDelegate::allowSessionEnd(bool interactionAllowed) {
  // Without a chance to ask, the session ends and its SIGTERM ends us.
  if (!interactionAllowed) return true;
  if (!shouldTerminate()) return false;
  // Runs before the session manager gets its answer, so the saving is done by the time the session
  // goes on.
  runTerminationSequence();
  return true;
}

void AppDelegate::runTerminationSequence() {
  if (terminated_) return;
  // Set first, so a quit that arrives during the steps below returns at once.
  terminated_ = true;
  // Without a state, as before launch(), there is nothing to save or stop, but onTerminated()
  // still runs.
  if (state_) {
    // The frame and any pending configuration are written before flushStorage(), so the flush
    // follows the last writes.
    if (window_ != nullptr) window_->saveFrame();
    if (state_->configurationSavePending()) state_->saveConfiguration();
    state_->flushStorage();
    state_->audioEngine().stop();
    state_->transport().stop();
  }
  if (activity_ >= 0) {
    environment_.endActivity(activity_);
    activity_ = -1;
  }
  environment_.onTerminated();
}

// ---- Menu commands.

void AppDelegate::showSettingsWindow() {
  showMainWindow();
  if (state_) state_->setWorkspaceTab(app::WorkspaceTab::general);
}

void AppDelegate::showAbout() {
  if (!about_) {
    about_ = std::make_unique<AboutWindowController>(environment_.version, environment_.site, environment_.openUrl);
  }
  about_->present(window_);
}

void AppDelegate::saveConfigToFile() {
  if (state_) state_->exportConfiguration();
}

void AppDelegate::restoreConfigFromFile() {
  if (!state_) return;
  // The lock refuses an import with a beep, as it does a quit; saveConfigToFile() makes no such
  // check.
  if (state_->isUILocked()) {
    ui_->beep();
    return;
  }
  state_->importConfiguration();
}

QUrl AppDelegate::manualURL() const {
  if (environment_.site.isEmpty()) return {};
  QUrl manual = environment_.site;
  // Replaces the site's whole path: a site at /en/ still gives /manual/, while a query in the
  // address would stay.
  manual.setPath(QStringLiteral("/manual/"));
  return manual;
}

void AppDelegate::openManual() {
  const QUrl manual = manualURL();
  if (manual.isValid() && !manual.isEmpty()) environment_.openUrl(manual);
}

void AppDelegate::checkForUpdates() {
  ArdvexUpdater::shared().checkForUpdates(*ui_, environment_.version.toStdString());
}

void AppDelegate::minimizeKeyWindow() {
  // The active window may be the About panel rather than the main window, and is null when another
  // application has the focus.
  if (QWidget* key = QApplication::activeWindow()) key->showMinimized();
}

void AppDelegate::zoomKeyWindow() {
  QWidget* key = QApplication::activeWindow();
  if (key == nullptr) return;
  if (key->isMaximized()) {
    key->showNormal();
  } else {
    key->showMaximized();
  }
}

void AppDelegate::bringAllToFront() {
  // Hidden and minimised windows stay as they are. The main window is activated after the loop, so
  // it ends up with the focus whatever order the others were raised in.
  for (QWidget* window : QApplication::topLevelWidgets()) {
    if (window->isVisible() && !window->isMinimized() && window->windowType() != Qt::Popup &&
        window->windowType() != Qt::ToolTip) {
      window->raise();
    }
  }
  if (window_ != nullptr && window_->isVisible()) window_->activateWindow();
}

}  // namespace ardvex::ui
