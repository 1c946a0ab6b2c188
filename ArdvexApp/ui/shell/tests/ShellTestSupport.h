#pragma once

// A shell over a test machine's state object: fake dialogs (the machine's
// scripted desktop), a fake tray with or without a tray, a recorded taskbar
// switch and idle inhibitor, and a count of completed terminations.

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <QDir>
#include <QTest>
#include <QWidget>
#include <gtest/gtest.h>

#include "ArdvexApp/state/tests/StateTestSupport.h"
#include "ArdvexApp/ui/connections/ConnectionsTableRowsView.h"
#include "ArdvexApp/ui/controls/tests/UiImages.h"
#include "ArdvexApp/ui/shell/AppDelegate.h"
#include "ArdvexApp/ui/shell/MainWindow.h"
#include "platform/desktop/TrayIcon.h"

namespace ardvex::ui::testing {

// The Connections page's rows on show in `window`, if any.
inline ConnectionsTableRowsView* connectionRowsOf(QWidget& window) {
  for (QWidget* child : window.findChildren<QWidget*>())
    if (auto* rows = dynamic_cast<ConnectionsTableRowsView*>(child); rows && rows->isVisible()) return rows;
  return nullptr;
}

struct ShellHarness {
  static constexpr int kActivityToken = 7;

  ShellHarness(app::test::TestMachine& machine, bool trayAvailable = true, QUrl site = {}) : machine(machine) {
    tray = std::make_shared<platform::FakeTrayIcon>(trayAvailable);
    ShellEnvironment environment;
    environment.makeState = [this](std::shared_ptr<platform::UiServices> services) {
      auto platform = this->machine.platform();
      platform.ui = std::move(services);
      auto state = std::make_unique<app::BridgeAppState>(std::move(platform));
      // A launch counts the startup delay down on the fake clock: no socket
      // opens unless a test asks for one.
      state->setStartupDelaySeconds(startupDelaySeconds);
      if (!listenPort.empty()) state->setUdpListenPort(listenPort);
      return state;
    };
    environment.dialogs = machine.ui;
    environment.tray = tray;
    environment.skipTaskbar = [this](uintptr_t window, bool skip) {
      skips.emplace_back(window, skip);
      return true;
    };
    environment.beginActivity = [this] {
      ++activitiesBegun;
      return kActivityToken;
    };
    environment.endActivity = [this](int token) {
      endedToken = token;
      if (onEndActivity) onEndActivity();
    };
    environment.openUrl = [this](const QUrl& url) { opened.push_back(url.toString().toStdString()); };
    environment.onTerminated = [this] { ++terminations; };
    environment.version = QStringLiteral("2.4.1");
    environment.site = std::move(site);
    shell = std::make_unique<AppDelegate>(std::move(environment));
  }

  void launch() {
    shell->launch();
    ASSERT_TRUE(QTest::qWaitFor([&] { return shell->hasLaunched(); }, 20000));
    ASSERT_TRUE(QTest::qWaitForWindowExposed(shell->mainWindow()));
  }
  app::BridgeAppState& state() { return *shell->state(); }
  MainWindow& window() { return *shell->mainWindow(); }

  app::test::TestMachine& machine;
  int64_t startupDelaySeconds = 5;
  std::string listenPort;
  std::shared_ptr<platform::FakeTrayIcon> tray;
  std::vector<std::pair<uintptr_t, bool>> skips;
  int activitiesBegun = 0;
  int endedToken = -1;
  std::function<void()> onEndActivity;
  std::vector<std::string> opened;
  int terminations = 0;
  std::unique_ptr<AppDelegate> shell;
};

}  // namespace ardvex::ui::testing
