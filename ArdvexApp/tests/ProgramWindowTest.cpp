// The window as the program builds it (its own environment, audio server
// and launch path) on a private PipeWire with two null devices and the
// virtual device: what the device pickers of the Transmit and Receive pages
// offer, read off their menus as a user opens them.

#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>

#include <QAbstractButton>
#include <QAction>
#include <QDeadlineTimer>
#include <QApplication>
#include <QDir>
#include <QMenu>
#include <QTest>
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "ArdvexApp/state/BridgeAppState.h"
#include "ArdvexApp/state/ConfigurationStorage.h"
#include "ArdvexApp/tests/window/WindowProgram.h"
#include "ArdvexApp/ui/shell/AppDelegate.h"
#include "ArdvexApp/ui/shell/MainWindow.h"
#include "ArdvexApp/ui/shell/ProgramEnvironment.h"
#include "ArdvexApp/ui/controls/WidthLockedPicker.h"
#include "ArdvexApp/ui/workspace/ArdvexSidebar.h"
#include "ArdvexApp/ui/workspace/ContentView.h"
#include "ArdvexCore/devices/ArdvexDriver.h"
#include "ArdvexCore/policies/FileLogger.h"
#include "platform/settings/FileSettingsStore.h"
#include "testsupport/PipeWireTestNodes.h"
#include "testsupport/PrivatePipeWire.h"

namespace ardvex::ui {
namespace {

namespace fs = std::filesystem;
using test::NodeMaker;
using test::PrivatePipeWire;

void saveImage(QWidget& widget, const std::string& name) {
  QDir().mkpath(QStringLiteral(ARDVEX_UI_IMAGES_DIR));
  widget.grab().save(QStringLiteral(ARDVEX_UI_IMAGES_DIR) + "/" + QString::fromStdString(name) + ".png");
}

// A home of the program's own, whose settings keep it from connecting
// while the test looks (its startup delay runs a minute) unless a test
// writes others before launch.
struct Home {
  Home() {
    char pattern[] = "/tmp/ardvex-window-XXXXXX";
    root = ::mkdtemp(pattern);
    ::setenv("HOME", root.c_str(), 1);
    ::setenv("XDG_CONFIG_HOME", (root / "config").c_str(), 1);
    ::setenv("XDG_DATA_HOME", (root / "data").c_str(), 1);
    ::setenv("XDG_STATE_HOME", (root / "state").c_str(), 1);
    app::ConnectConfiguration configuration;
    configuration.startupDelaySeconds = 60;
    write(configuration);
  }
  ~Home() { fs::remove_all(root); }
  void write(const app::ConnectConfiguration& configuration) const {
    const fs::path settings = root / "config" / "Ardvex";
    platform::FileSettingsStore store(settings);
    app::ConfigurationStorage storage(store, settings, [](const std::string&) {});
    storage.save(configuration);
    storage.markFirstRunComplete();
    store.flush();
  }
  fs::path root;
};

class ProgramWindowTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!server_.skipReason().empty()) GTEST_SKIP() << server_.skipReason();
    // The program connects our audio layer itself, into the process's one
    // device registry.
    server_.releaseHardware();
    for (const char* helper : {ARDVEX_BROKER_PROGRAM, ARDVEX_VDRIVER_PROGRAM}) helpers_.push_back(test::spawn({helper}));
    maker_.nullDevice("ardvex-window-in", "Audio/Source/Virtual", 8, "Window In");
    maker_.nullDevice("ardvex-window-out", "Audio/Sink", 8, "Window Out");
    maker_.sync();
  }
  void TearDown() override {
    shell_.reset();
    program_.reset();
    for (const char* node : {"ardvex-window-in", "ardvex-window-out"}) test::runToEnd({"pw-cli", "destroy", node});
    for (pid_t pid : helpers_) {
      if (pid <= 0) continue;
      ::kill(pid, SIGTERM);
      ::waitpid(pid, nullptr, 0);
    }
  }

  // The titles the picker of `tab`'s toolbar offers, as its menu shows them
  // after a click on it.
  std::vector<std::string> offeredOn(app::WorkspaceTab tab, const QString& pickerHelp) {
    QWidget* picker = pickerOn(tab, pickerHelp);
    EXPECT_NE(picker, nullptr);
    if (picker == nullptr) return {};
    QTest::mouseClick(picker, Qt::LeftButton, {}, picker->rect().center());
    QMenu* menu = nullptr;
    EXPECT_TRUE(QTest::qWaitFor([&] { return (menu = qobject_cast<QMenu*>(QApplication::activePopupWidget())); }, 5000));
    if (menu == nullptr) return {};
    saveImage(*menu, std::string("program-window-") + (tab == app::WorkspaceTab::transmit ? "transmit" : "receive") +
                         "-devices");
    std::vector<std::string> titles;
    for (QAction* action : menu->actions()) titles.push_back(action->text().toStdString());
    QTest::keyClick(menu, Qt::Key_Escape);
    return titles;
  }

  // Opens the picker and clicks the entry that names `device`, as a user
  // picks it.
  void choose(WidthLockedPickerView& picker, const std::string& device) {
    QTest::mouseClick(&picker, Qt::LeftButton, {}, picker.rect().center());
    QMenu* menu = nullptr;
    ASSERT_TRUE(QTest::qWaitFor([&] { return (menu = qobject_cast<QMenu*>(QApplication::activePopupWidget())); }, 5000));
    QAction* choice = nullptr;
    for (QAction* action : menu->actions())
      if (action->text().startsWith(QString::fromStdString(device) + " · ")) choice = action;
    ASSERT_NE(choice, nullptr) << device;
    QTest::mouseClick(menu, Qt::LeftButton, {}, menu->actionGeometry(choice).center());
  }

  // The picker of `tab`'s toolbar, after a click on the tab's row.
  WidthLockedPickerView* pickerOn(app::WorkspaceTab tab, const QString& pickerHelp) {
    MainWindow& window = *shell_->mainWindow();
    auto* content = window.findChild<ContentView*>();
    if (content == nullptr) return nullptr;
    QAbstractButton& row = content->sidebar().tabRow(tab);
    QTest::mouseClick(&row, Qt::LeftButton, {}, row.rect().center());
    EXPECT_TRUE(QTest::qWaitFor([&] { return shell_->state()->workspaceTab() == tab; }, 5000));
    WidthLockedPickerView* picker = nullptr;
    const bool found = QTest::qWaitFor(
        [&] {
          for (auto* candidate : window.findChildren<WidthLockedPickerView*>()) {
            // What the picker is for ends its tooltip (a title cut short
            // comes whole before it).
            if (candidate->isVisible() && candidate->toolTip().endsWith(pickerHelp)) picker = candidate;
          }
          return picker != nullptr;
        },
        5000);
    return found ? picker : nullptr;
  }
  // Waits until the program lists every device named.
  bool listsAll(std::initializer_list<std::string> names) {
    return QTest::qWaitFor(
        [&] {
          const auto& devices = shell_->state()->audioDevices();
          return std::all_of(names.begin(), names.end(), [&](const std::string& name) {
            return std::any_of(devices.begin(), devices.end(), [&](const auto& d) { return d.name == name; });
          });
        },
        20000);
  }
  void launch() {
    std::string error;
    program_ = makeProgramEnvironment(error);
    ASSERT_TRUE(program_) << error;
    shell_ = std::make_unique<AppDelegate>(std::move(program_->shell));
    shell_->launch();
    ASSERT_TRUE(QTest::qWaitFor([&] { return shell_->hasLaunched(); }, 20000));
    ASSERT_TRUE(QTest::qWaitForWindowExposed(shell_->mainWindow()));
  }

  PrivatePipeWire server_;
  Home home_;
  NodeMaker maker_;
  std::vector<pid_t> helpers_;
  std::optional<ProgramEnvironment> program_;
  std::unique_ptr<AppDelegate> shell_;
};

bool offers(const std::vector<std::string>& titles, const std::string& name) {
  return std::any_of(titles.begin(), titles.end(), [&](const std::string& t) { return t.starts_with(name + " · "); });
}

TEST_F(ProgramWindowTest, BothPagesOfferTheServersDevicesAndTheVirtualDevice) {
  launch();
  if (HasFatalFailure()) return;
  // The virtual device's nodes come up beside the test's.
  const auto listed = [&](const std::string& name) {
    const auto& devices = shell_->state()->audioDevices();
    return std::any_of(devices.begin(), devices.end(), [&](const auto& d) { return d.name == name; });
  };
  ASSERT_TRUE(QTest::qWaitFor(
      [&] { return listed("Window In") && listed("Window Out") && listed(devices::ArdvexDriver::deviceName); }, 20000))
      << ::testing::PrintToString(shell_->state()->audioDevices().size());

  const auto transmit =
      offeredOn(app::WorkspaceTab::transmit, QStringLiteral("Input audio device used to send to other Ardvexs."));
  const auto receive =
      offeredOn(app::WorkspaceTab::receive, QStringLiteral("Output audio device used for incoming Ardvex audio."));
  SCOPED_TRACE("transmit: " + ::testing::PrintToString(transmit) + "\nreceive: " + ::testing::PrintToString(receive));
  EXPECT_TRUE(offers(transmit, "Window In"));
  EXPECT_TRUE(offers(transmit, devices::ArdvexDriver::deviceName));
  EXPECT_FALSE(offers(transmit, "Window Out")) << "a sink has nothing to capture";
  EXPECT_TRUE(offers(receive, "Window Out"));
  EXPECT_TRUE(offers(receive, devices::ArdvexDriver::deviceName));
  EXPECT_TRUE(std::any_of(receive.begin(), receive.end(),
                          [](const std::string& t) { return t.starts_with("System Default Output"); }));
  // The virtual device is one device, however many nodes it is made of.
  EXPECT_EQ(std::count_if(transmit.begin(), transmit.end(),
                          [](const std::string& t) { return t.starts_with(devices::ArdvexDriver::deviceName); }),
            1);
  EXPECT_EQ(std::count_if(receive.begin(), receive.end(),
                          [](const std::string& t) { return t.starts_with(devices::ArdvexDriver::deviceName); }),
            1);
  shell_->runTerminationSequence();
}

// At the window's first size the pickers of both pages show what they
// hold whole, closed: "Please Select" before a choice, the device's name
// after one.
TEST_F(ProgramWindowTest, ClosedDevicePickersShowTheirTitlesWhole) {
  launch();
  if (HasFatalFailure()) return;
  MainWindow& window = *shell_->mainWindow();
  ASSERT_EQ(window.size(), QSize(1420, 760));
  ASSERT_TRUE(QTest::qWaitFor(
      [&] {
        const auto& devices = shell_->state()->audioDevices();
        return std::any_of(devices.begin(), devices.end(), [](const auto& d) { return d.name == "Window Out"; });
      },
      20000));
  const struct {
    app::WorkspaceTab tab;
    QString help;
    const char* device;
  } pages[] = {
      {app::WorkspaceTab::receive, QStringLiteral("Output audio device used for incoming Ardvex audio."), "Window Out"},
      {app::WorkspaceTab::transmit, QStringLiteral("Input audio device used to send to other Ardvexs."), "Window In"},
  };
  for (const auto& page : pages) {
    SCOPED_TRACE(page.device);
    WidthLockedPickerView* picker = pickerOn(page.tab, page.help);
    ASSERT_NE(picker, nullptr);
    EXPECT_EQ(picker->shownTitle().toStdString(), "Please Select");
    EXPECT_EQ(picker->paintedTitle().toStdString(), picker->shownTitle().toStdString());
    choose(*picker, page.device);
    if (HasFatalFailure()) return;
    ASSERT_TRUE(QTest::qWaitFor([&] { return picker->shownTitle().startsWith(QString::fromUtf8(page.device)); }, 5000));
    EXPECT_EQ(picker->paintedTitle().toStdString(), picker->shownTitle().toStdString());
    saveImage(window, std::string("program-window-picker-") +
                          (page.tab == app::WorkspaceTab::receive ? "receive" : "transmit"));
  }
  shell_->runTerminationSequence();
}


// The Receive page's System Default Output entry names the device the
// system plays on now, whatever it was when the list was read: a change of
// the server's default sink while the entry is not being followed (nothing
// runs yet) left the old name, and choosing the entry then said the wrong
// device.
TEST_F(ProgramWindowTest, SystemDefaultOutputNamesTheCurrentDefaultSink) {
  launch();
  if (HasFatalFailure()) return;
  const struct {
    const char* node;
    std::string name;
  } defaults[] = {
      {"ardvex-window-out", "Window Out"},
      {"ardvex_virtual_sink", devices::ArdvexDriver::deviceName},
      {"ardvex-window-out", "Window Out"},
  };
  // Both sinks are there before the session manager is told: one that
  // came later could take the default.
  ASSERT_TRUE(listsAll({"Window Out", devices::ArdvexDriver::deviceName}));
  for (const auto& sink : defaults) {
    SCOPED_TRACE(sink.name);
    // The user's choice as the session manager keeps it (it then makes it
    // the server's default), and the server's default itself, for a session
    // manager that has not caught up.
    const auto choose = [&] {
      for (const char* key : {"default.configured.audio.sink", "default.audio.sink"}) {
        ASSERT_EQ(test::runToEnd({"pw-metadata", "0", key, std::string("{ \"name\": \"") + sink.node + "\" }"}), 0);
      }
    };
    choose();
    if (HasFatalFailure()) return;
    const std::string entry = "System Default Output (" + sink.name + ")";
    std::vector<std::string> receive;
    // The session manager and the server tell the program a moment after
    // pw-metadata returns (longer on a busy machine): the menu is opened
    // again until then, for up to 20 s. A session manager still settling
    // its own start may put the server's default back on the sink it
    // picked; the choice is then made again, as a user would, so that the
    // program is judged against the server's default as it stands.
    QDeadlineTimer bound(20000);
    QDeadlineTimer nextLook(2000);
    while (!offers(receive, entry) && !bound.hasExpired()) {
      QTest::qWait(100);
      if (nextLook.hasExpired()) {
        nextLook.setRemainingTime(2000);
        const std::string metadata = test::outputOf({"pw-metadata", "0", "default.audio.sink"});
        if (metadata.find(std::string("\"") + sink.node + "\"") == std::string::npos) choose();
        if (HasFatalFailure()) return;
      }
      receive =
          offeredOn(app::WorkspaceTab::receive, QStringLiteral("Output audio device used for incoming Ardvex audio."));
    }
    EXPECT_TRUE(offers(receive, entry)) << ::testing::PrintToString(receive) << test::outputOf({"pw-metadata", "0"});
  }
  shell_->runTerminationSequence();
}

// The transmit patches a user made follow the capture device when it
// moves to the virtual device and back while the connection runs: the
// Transmit page shows them on whichever device is chosen, so the engine
// must send them from it (they stayed on the old device and the virtual
// device's audio went out as no channel at all).
TEST_F(ProgramWindowTest, TransmitPatchesFollowTheCaptureDeviceToAndFromTheVirtualDevice) {
  test::StudioConfig studio;
  studio.localName = "Window";
  studio.peerName = "Peer";
  studio.peerAddress = "127.0.0.1";
  studio.captureNode = "ardvex-window-in";
  studio.playbackNode = "ardvex-window-out";
  app::ConnectConfiguration configuration = test::configurationOf(studio);
  configuration.udpListenPort = std::to_string(testing::freeUdpPort());
  // A peer that never answers: the row's send session is built all the same.
  configuration.connections[0].port = std::to_string(testing::freeUdpPort());
  configuration.connections[0].encryption = false;
  configuration.connections[0].password.clear();
  configuration.startupDelaySeconds = 0;
  home_.write(configuration);

  const std::string eightChannels = "sendDetails=Peer:ch=8:";
  const size_t before = FileLogger::shared().contents().size();
  launch();
  if (HasFatalFailure()) return;
  ASSERT_TRUE(listsAll({"Window In", devices::ArdvexDriver::deviceName}));
  ASSERT_TRUE(QTest::qWaitFor(
      [&] { return FileLogger::shared().contents().find(eightChannels, before) != std::string::npos; }, 20000))
      << "the patches never reached the engine from the capture device they were made on";

  for (const std::string& device : {std::string(devices::ArdvexDriver::deviceName), std::string("Window In")}) {
    SCOPED_TRACE(device);
    const size_t from = FileLogger::shared().contents().size();
    WidthLockedPickerView* picker =
        pickerOn(app::WorkspaceTab::transmit, QStringLiteral("Input audio device used to send to other Ardvexs."));
    ASSERT_NE(picker, nullptr);
    choose(*picker, device);
    if (HasFatalFailure()) return;
    const std::string done = "Audio device set to " + device + "; connection preserved";
    std::string text;
    ASSERT_TRUE(QTest::qWaitFor(
        [&] {
          text = FileLogger::shared().contents();
          return text.find(done, from) != std::string::npos;
        },
        20000));
    // The routes in force: the last route update logged before the choice
    // ended (one that changes nothing is not logged again).
    const size_t update = text.rfind("sendDetails=", text.find(done, from));
    ASSERT_NE(update, std::string::npos);
    EXPECT_EQ(text.compare(update, eightChannels.size(), eightChannels), 0)
        << text.substr(update, text.find('\n', update) - update);
  }
  shell_->runTerminationSequence();
}

}  // namespace
}  // namespace ardvex::ui

int main(int argc, char** argv) {
  if (!qEnvironmentVariableIsSet("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
  QApplication application(argc, argv);
  ardvex::ui::prepareApplication(application);
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
