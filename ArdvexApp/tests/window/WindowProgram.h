#pragma once

// The `ardvex` program's window started in the test process as `main`
// starts it (its own launch path, every application-wide filter), on the
// folders of one computer, with its beeps counted; and the few things a
// user does on it that several window tests share. Header only: the window
// tests build as one unity target.

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include <QLineEdit>
#include <QMenuBar>
#include <QMessageBox>

#include "ArdvexApp/state/BridgeAppState.h"
#include "ArdvexApp/state/ConfigurationStorage.h"
#include "ArdvexApp/tests/TwoProgramsHarness.h"
#include "ArdvexApp/tests/window/WindowDriver.h"
#include "ArdvexApp/ui/connections/ConnectionsTableRowsView.h"
#include "ArdvexApp/ui/connections/ConnectionsTableView.h"
#include "ArdvexApp/ui/connections/ConnectionsView.h"
#include "ArdvexApp/ui/controls/ArdvexActivatingTextField.h"
#include "ArdvexApp/ui/controls/WidthLockedPicker.h"
#include "ArdvexApp/ui/matrix/CrosspointMatrixView.h"
#include "ArdvexApp/ui/matrix/MatrixScrollViewRenderer.h"
#include "ArdvexApp/ui/matrix/StreamMatrixView.h"
#include "ArdvexApp/ui/shell/AppDelegate.h"
#include "ArdvexApp/ui/shell/MainWindow.h"
#include "ArdvexApp/ui/shell/ProgramEnvironment.h"
#include "platform/desktop/widgets/WidgetsUiServices.h"
#include "platform/settings/FileSettingsStore.h"
#include "testsupport/PipeWireTestNodes.h"
#include "testsupport/PrivatePipeWire.h"

namespace ardvex::ui::testing {

// The fixture's two null devices: node names and what the pickers show.
inline constexpr const char* kWindowSinkNode = "ardvex-window-sink";
inline constexpr const char* kWindowSourceNode = "ardvex-window-source";
inline constexpr const char* kSinkName = "Window Test Sink";
inline constexpr const char* kSourceName = "Window Test Source";

// The folders of one computer (its home and XDG folders, kept across the
// program's starts), entered by this process for the window it runs. The
// process's environment is put back when the computer goes: whatever the
// next test starts (its PipeWire's session manager writes its state under
// XDG_STATE_HOME) must not write into folders already removed.
struct Computer {
  Computer() = default;
  Computer(const Computer&) = delete;
  Computer& operator=(const Computer&) = delete;
  ~Computer() {
    for (const auto& [name, value] : replaced_) {
      if (value) setenv(name.c_str(), value->c_str(), 1);
      else unsetenv(name.c_str());
    }
  }
  void enter() {
    const std::filesystem::path& root = home.root();
    set("HOME", root);
    set("XDG_CONFIG_HOME", root / "config");
    set("XDG_DATA_HOME", root / "data");
    set("XDG_STATE_HOME", root / "state");
    set("XDG_CACHE_HOME", root / "cache");
    set("XDG_CONFIG_DIRS", root / "site");
    // A computer without a desktop session: no secret provider, so the
    // program keeps the passwords in its own private file.
    set("DBUS_SESSION_BUS_ADDRESS", std::nullopt);
  }
  const std::filesystem::path& root() const { return home.root(); }
  std::filesystem::path settingsFolder() const { return home.settingsFolder(); }
  std::string read(const std::filesystem::path& file) const {
    std::ifstream in(file);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  }
  test::ProgramHome home;

 private:
  void set(const std::string& name, const std::optional<std::filesystem::path>& value) {
    const char* before = std::getenv(name.c_str());
    if (!std::any_of(replaced_.begin(), replaced_.end(), [&name](const auto& entry) { return entry.first == name; }))
      replaced_.emplace_back(name, before ? std::optional<std::string>(before) : std::nullopt);
    if (value) setenv(name.c_str(), value->c_str(), 1);
    else unsetenv(name.c_str());
  }
  std::vector<std::pair<std::string, std::optional<std::string>>> replaced_;
};

// The program's desktop services, each beep counted on its way to the
// desktop's own.
class CountedDialogs final : public platform::UiServices {
 public:
  AlertAnswer runModalAlert(const Alert& alert) override { return widgets_.runModalAlert(alert); }
  std::optional<std::string> chooseFileToOpen(const FilePanel& panel) override { return widgets_.chooseFileToOpen(panel); }
  std::optional<std::string> chooseFileToSave(const FilePanel& panel) override { return widgets_.chooseFileToSave(panel); }
  std::optional<std::string> chooseFolder(const FilePanel& panel) override { return widgets_.chooseFolder(panel); }
  void beep() override {
    ++beeps;
    widgets_.beep();
  }
  void bringWindowToFront() override { widgets_.bringWindowToFront(); }
  void endEditing() override { widgets_.endEditing(); }
  void setTaskbarEntryVisible(bool visible) override { widgets_.setTaskbarEntryVisible(visible); }
  bool trayAvailable() const override { return widgets_.trayAvailable(); }

  int beeps = 0;

 private:
  // Qt's own file dialogs: the offscreen screen has no desktop's.
  platform::WidgetsUiServices widgets_{platform::WidgetsUiServices::Options{.nativeFileDialogs = false}};
};

// One start of the program's window in this process.
struct Program {
  void launch() {
    std::string error;
    auto program = makeProgramEnvironment(error);
    ASSERT_TRUE(program) << error;
    audioServer = program->audioServer;
    dialogs = std::make_shared<CountedDialogs>();
    program->shell.dialogs = dialogs;
    program->shell.onTerminated = [this] { terminated = true; };
    shell = std::make_unique<AppDelegate>(std::move(program->shell));
    shell->launch();
    ASSERT_TRUE(QTest::qWaitFor([&] { return shell->hasLaunched(); }, 20000));
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&window()));
    window().activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(&window()));
    settle();
  }
  MainWindow& window() { return *shell->mainWindow(); }
  app::BridgeAppState& state() { return *shell->state(); }

  void showPage(const QString& tab) {
    QAbstractButton* row = buttonNamed(window(), tab);
    ASSERT_NE(row, nullptr) << tab.toStdString();
    click(*row);
    settle();
  }
  template <typename Page>
  Page& page() {
    // By C++ type: the pages carry no meta-object of their own.
    Page* shown = nullptr;
    for (QWidget* widget : window().findChildren<QWidget*>())
      if (auto* candidate = dynamic_cast<Page*>(widget); candidate && candidate->isVisible()) shown = candidate;
    EXPECT_NE(shown, nullptr);
    return *shown;
  }
  ConnectionsTableRowsView& rows() { return page<ConnectionsView>().table().rowsView(); }
  // A text cell's place on the painted row.
  QPoint cell(int row, ConnectionColumn column) {
    return rows().textFrame(row * ConnectionsTableRowsView::kRowHeight, column).center().toPoint();
  }
  QPoint toggle(int row, ConnectionColumn column) {
    return rows().toggleRect(row * ConnectionsTableRowsView::kRowHeight, column).center().toPoint();
  }
  // Presses the cell and types into whatever took the keys.
  void typeIntoCell(int row, ConnectionColumn column, const QString& text) {
    click(rows(), cell(row, column));
    settle();
    auto* field = dynamic_cast<ArdvexActivatingTextField*>(QApplication::focusWidget());
    ASSERT_NE(field, nullptr) << "the press on the cell left no editor with the keys";
    field->selectAll();
    type(text);
  }
  // Opens the menu bar's "Ardvex" menu and picks `item` from it.
  void chooseFromApplicationMenu(const QString& item, const std::string& picture = {}) {
    QMenuBar* bar = window().menuBar();
    QAction* application = nullptr;
    for (QAction* action : bar->actions())
      if (action->text() == QStringLiteral("Ardvex")) application = action;
    ASSERT_NE(application, nullptr);
    click(*bar, bar->actionGeometry(application).center());
    settle();
    QMenu* menu = openMenu();
    ASSERT_NE(menu, nullptr);
    if (!picture.empty()) saveStep(*menu, picture);
    ASSERT_TRUE(pickFromMenu(*menu, item)) << item.toStdString();
    settle();
  }

  // Outlives the shell and the engine in it, as in the program.
  std::shared_ptr<audio::AudioServerConnection> audioServer;
  std::shared_ptr<CountedDialogs> dialogs;
  std::unique_ptr<AppDelegate> shell;
  bool terminated = false;
};

// The page's device picker (it shows "Please Select" until a device is
// chosen) and the device of that name from its menu.
inline void chooseDevice(StreamMatrixView& page, const QString& device) {
  WidthLockedPickerView* picker = nullptr;
  for (QWidget* widget : page.findChildren<QWidget*>()) {
    auto* candidate = dynamic_cast<WidthLockedPickerView*>(widget);
    if (candidate && candidate->isVisible() && candidate->shownTitle() == QStringLiteral("Please Select"))
      picker = candidate;
  }
  ASSERT_NE(picker, nullptr) << "no device picker showing Please Select";
  click(*picker);
  settle();
  QMenu* menu = openMenu();
  ASSERT_NE(menu, nullptr);
  ASSERT_TRUE(pickFromMenu(*menu, device)) << device.toStdString() << " is not offered";
  settle();
  EXPECT_TRUE(picker->shownTitle().startsWith(device)) << picker->shownTitle().toStdString();
}

// A paint-drag down the diagonal from the first crosspoint to the
// `count`th, through the window.
inline void paintOneToOne(StreamMatrixView& page, int count) {
  CrosspointMatrixView& matrix = page.matrixHost().matrix();
  const auto& c = matrix.config();
  const auto centre = [&c](int i) {
    return QPoint(int(c.cellWidth * (i + 0.5)), int(c.headerHeight + c.rowHeight * (i + 0.5)));
  };
  ASSERT_TRUE(matrix.visibleRegion().contains(centre(count - 1))) << "the diagonal is out of sight";
  QTest::mousePress(&matrix, Qt::LeftButton, Qt::NoModifier, centre(0));
  for (int i = 1; i < count; ++i) QTest::mouseMove(&matrix, centre(i));
  QTest::mouseRelease(&matrix, Qt::LeftButton, Qt::NoModifier, centre(count - 1));
  settle();
}

// The title and message of an alert.
inline std::string alertText(QWidget& dialog) {
  auto* box = qobject_cast<QMessageBox*>(&dialog);
  if (!box) return {};
  return (box->text() + " / " + box->informativeText()).toStdString();
}

// In the open PIN dialog: presses each field and types into it.
inline void typePINs(QWidget& dialog, const QString& pin, const QString& confirmation) {
  for (const auto& [placeholder, text] : {std::pair{QStringLiteral("PIN"), pin},
                                          std::pair{QStringLiteral("Confirm PIN"), confirmation}}) {
    QLineEdit* field = nullptr;
    for (QLineEdit* candidate : dialog.findChildren<QLineEdit*>())
      if (candidate->isVisible() && candidate->placeholderText() == placeholder) field = candidate;
    ASSERT_NE(field, nullptr) << "no field " << placeholder.toStdString() << " in " << alertText(dialog);
    click(*field);
    type(text);
  }
}

// How many modal dialogs `action` opened; each is cancelled as it shows.
inline int dialogsOpenedBy(const std::function<void()>& action) {
  int opened = 0;
  QPointer<QTimer> watch = whenModalShows([&opened](QWidget& dialog) {
    ++opened;
    if (auto* modal = qobject_cast<QDialog*>(&dialog)) modal->reject();
  });
  action();
  settle();
  delete watch.data();
  return opened;
}

inline uint16_t freeUdpPort() {
  const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
  socklen_t length = sizeof address;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
  ::close(fd);
  return ntohs(address.sin_port);
}

// A stored configuration on a free listen port with `count` disabled rows,
// "Studio 1" at 192.168.1.1 and on: more than any page shows at once.
inline app::ConnectConfiguration manyStudios(int count) {
  app::ConnectConfiguration configuration;
  configuration.schemaVersion = 1;
  configuration.udpListenPort = std::to_string(freeUdpPort());
  for (int i = 1; i <= count; ++i) {
    app::ArdvexConnection row;
    row.name = "Studio " + std::to_string(i);
    row.host = "192.168.1." + std::to_string(i);
    row.enabled = false;
    configuration.connections.push_back(row);
  }
  return configuration;
}

// A private PipeWire with the two null devices of the window's own paths.
class ArdvexWindowTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!pipewire_.skipReason().empty()) GTEST_SKIP() << pipewire_.skipReason();
    nodes_.nullDevice(kWindowSinkNode, "Audio/Sink", 2, kSinkName);
    nodes_.nullDevice(kWindowSourceNode, "Audio/Source/Virtual", 2, kSourceName);
    nodes_.sync();
    ASSERT_NE(pipewire_.waitForDevice(kWindowSinkNode, false, 2), audio::kAudioDeviceUnknown);
    ASSERT_NE(pipewire_.waitForDevice(kWindowSourceNode, true, 2), audio::kAudioDeviceUnknown);
  }

  // The program's first start on `computer` listens on a free port: the
  // one setting written before launch, in the program's own store.
  static void writeListenPort(const Computer& computer, uint16_t port) {
    platform::FileSettingsStore store(computer.settingsFolder());
    app::ConfigurationStorage storage(store, computer.settingsFolder(), [](const std::string&) {});
    app::ConnectConfiguration configuration;
    configuration.schemaVersion = 1;
    configuration.udpListenPort = std::to_string(port);
    ASSERT_TRUE(storage.save(configuration));
    ASSERT_FALSE(store.flush());
  }

  test::PrivatePipeWire pipewire_;
  test::NodeMaker nodes_;
};

}  // namespace ardvex::ui::testing
