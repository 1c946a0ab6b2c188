#pragma once

// The pages on a real state object: a test machine (temporary folders,
// fake settings, scheduler and alerts), devices set directly on the
// state, connections made here. Nothing runs unless a test steps it.

#include <memory>
#include <string>

#include <QApplication>
#include <QDir>
#include <QPalette>
#include <QTest>
#include <QWidget>
#include <gtest/gtest.h>

#include "ArdvexApp/state/BridgeAppState.h"
#include "ArdvexApp/state/tests/StateTestSupport.h"
#include "ArdvexApp/ui/controls/WorkspacePalette.h"
#include "ArdvexApp/ui/controls/tests/UiImages.h"
#include "ArdvexApp/ui/matrix/ReceivePage.h"
#include "ArdvexApp/ui/matrix/TransmitPage.h"

namespace ardvex::ui::testing {

inline devices::CoreAudioDeviceInfo device(uint32_t id, const std::string& name, int64_t inputs, int64_t outputs,
                                           std::optional<double> rate = std::nullopt) {
  devices::CoreAudioDeviceInfo d;
  d.id = id;
  d.uid = "uid-" + name;
  d.name = name;
  d.inputChannels = inputs;
  d.outputChannels = outputs;
  d.nominalSampleRate = rate;
  return d;
}

inline app::ArdvexConnection connection(const std::string& name, const std::string& host = "10.0.0.2") {
  app::ArdvexConnection row;
  row.name = name;
  row.host = host;
  row.enabled = true;
  return row;
}

class PageFixture : public ::testing::Test {
 protected:
  PageFixture() { freshState(); }
  ~PageFixture() override {
    page_.reset();
    window_.reset();
    state_.reset();
  }

  // A state without the first run's row and without devices.
  void freshState() {
    page_.reset();
    window_.reset();
    state_ = std::make_unique<app::BridgeAppState>(m_.platform());
    state_->setConnections({});
    state_->setSelectedConnectionID(std::nullopt);
    state_->setAudioDevices({});
    state_->setSelectedInputDeviceID(std::nullopt);
    state_->setSelectedOutputDeviceID(std::nullopt);
    settle();
  }
  // Capture "In" (id 4, `inputs`), playback "Out" (id 5, `outputs`).
  void devices(int64_t inputs, int64_t outputs) {
    state_->setAudioDevices({device(4, "In", inputs, 0), device(5, "Out", 0, outputs)});
    state_->setSelectedInputDeviceID(4);
    state_->setSelectedOutputDeviceID(5);
  }
  // Rows in order; the first is selected.
  std::vector<app::ArdvexConnection> rows(std::initializer_list<const char*> names) {
    std::vector<app::ArdvexConnection> list;
    for (const char* name : names) list.push_back(connection(name));
    state_->setConnections(list);
    state_->setSelectedConnectionID(list.empty() ? std::nullopt : std::optional(list.front().id));
    return list;
  }
  // Marks a row as receiving: live status and a mapped stream.
  void receiving(const app::Uuid& id) {
    auto list = state_->connections();
    for (auto& row : list)
      if (row.id == id) row.status = app::ArdvexConnectionStatus::subscribed;
    state_->setConnections(list);
    state_->runtimeTables().connectionStreamIDs[77] = id;
  }

  template <typename Page = ReceivePage>
  Page& show(int width = 1420, int height = 760) {
    page_.reset();
    window_ = std::make_unique<QWidget>();
    window_->resize(width, height);
    window_->setAutoFillBackground(true);
    QPalette palette = window_->palette();
    palette.setColor(QPalette::Window, WorkspacePalette::windowBackground());
    window_->setPalette(palette);
    auto page = std::make_unique<Page>(*state_, window_.get());
    Page& ref = *page;
    page->setGeometry(window_->rect());
    page_ = std::move(page);
    window_->show();
    EXPECT_TRUE(QTest::qWaitForWindowExposed(window_.get()));
    window_->activateWindow();
    EXPECT_TRUE(QTest::qWaitForWindowActive(window_.get()));
    settle();
    return ref;
  }
  void settle() {
    for (int i = 0; i < 4; ++i) QApplication::processEvents();
  }
  platform::FakeSettingsStore& settings() { return app::test::fakeSettings(m_); }

  app::test::TestMachine m_;
  std::unique_ptr<app::BridgeAppState> state_;
  std::unique_ptr<QWidget> window_;
  std::unique_ptr<StreamMatrixView> page_;
};

}  // namespace ardvex::ui::testing
