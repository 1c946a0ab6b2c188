#pragma once

// The workspace's test fixture: a state object on a test machine (fake
// desktop, stores and clock), the content view over it in a shown window,
// and pictures into ui-images/ of the build tree.

#include <memory>
#include <string>
#include <vector>

#include <QApplication>
#include <QDir>
#include <QTest>
#include <gtest/gtest.h>

#include "ArdvexApp/state/tests/StateTestSupport.h"
#include "ArdvexApp/ui/controls/tests/UiImages.h"
#include "ArdvexApp/ui/workspace/ContentView.h"

namespace ardvex::ui::testing {

// A prompt answered with the first button and two typed texts.
inline platform::UiServices::AlertAnswer typedPINs(std::string pin, std::string confirmation) {
  return {platform::UiServices::kFirstButtonResponse, std::make_pair(std::move(pin), std::move(confirmation))};
}
inline platform::UiServices::AlertAnswer cancelled() { return {platform::UiServices::kFirstButtonResponse + 1, {}}; }

struct WorkspaceFixture {
  explicit WorkspaceFixture(QSize size = QSize(1420, 760)) {
    machine.ui->tray = true;
    state = std::make_unique<app::BridgeAppState>(machine.platform());
    view = std::make_unique<ContentView>(*state);
    view->resize(size);
    view->show();
    EXPECT_TRUE(QTest::qWaitForWindowExposed(view.get()));
    view->activateWindow();
    EXPECT_TRUE(QTest::qWaitForWindowActive(view.get()));
  }
  ~WorkspaceFixture() {
    view.reset();
    state.reset();
  }

  // "title / message" of the alerts shown since `from`.
  std::vector<std::string> alertsSince(size_t from) const {
    std::vector<std::string> texts;
    for (size_t i = from; i < machine.ui->alerts.size(); ++i) {
      texts.push_back(machine.ui->alerts[i].title + " / " + machine.ui->alerts[i].message);
    }
    return texts;
  }
  void lock(const std::string& pin = "1234") {
    machine.ui->alertAnswers = {typedPINs(pin, pin)};
    state->lockInterface();
    ASSERT_TRUE(state->isUILocked());
  }

  app::test::TestMachine machine;
  std::unique_ptr<app::BridgeAppState> state;
  std::unique_ptr<ContentView> view;
};

}  // namespace ardvex::ui::testing
