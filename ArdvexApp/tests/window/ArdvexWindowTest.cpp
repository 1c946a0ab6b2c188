// The window as the `ardvex` program builds it (the program's own launch:
// application-wide appearance, the shell with its focus dismissal and every
// other filter it installs, the state on the process's folders), on a
// private PipeWire with null devices, worked only with presses and keys on
// what a user sees. A new user adds a connection, types its name, address,
// port and password, switches it on and encrypts it, chooses the null
// devices on both routing pages and paints a 1:1 patch on each, saves the
// configuration with Ctrl+S (passwords left out), quits through the menu
// and starts again: the row, its switches, devices and patches are back,
// and the settings file never holds the password. On the way, Escape
// restores a half-typed cell and a press elsewhere commits one; at the
// default size both toolbars show every control whole.
// Pictures of each step land in ui-images/ (window-path-*.png).

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>

#include <QLineEdit>
#include <QMenuBar>

#include "ArdvexApp/state/BridgeAppState.h"
#include "ArdvexApp/state/ConfigurationStorage.h"
#include "ArdvexApp/tests/window/WindowDriver.h"
#include "ArdvexApp/ui/connections/ConnectionsTableRowsView.h"
#include "ArdvexApp/ui/connections/ConnectionsTableView.h"
#include "ArdvexApp/ui/connections/ConnectionsView.h"
#include "ArdvexApp/ui/controls/ArdvexActivatingTextField.h"
#include "ArdvexApp/ui/controls/WidthLockedPicker.h"
#include "ArdvexApp/ui/matrix/CrosspointMatrixView.h"
#include "ArdvexApp/ui/matrix/MatrixPageToolbar.h"
#include "ArdvexApp/ui/matrix/MatrixScrollViewRenderer.h"
#include "ArdvexApp/ui/matrix/StreamMatrixView.h"
#include "ArdvexApp/ui/shell/AppDelegate.h"
#include "ArdvexApp/ui/shell/MainWindow.h"
#include "ArdvexApp/ui/shell/ProgramEnvironment.h"
#include "platform/desktop/widgets/WidgetsUiServices.h"
#include "platform/settings/FileSettingsStore.h"
#include "testsupport/PipeWireTestNodes.h"
#include "testsupport/PrivatePipeWire.h"

namespace ardvex::ui {
namespace {

namespace fs = std::filesystem;
using C = ConnectionColumn;
using namespace testing;

constexpr const char* kSinkName = "Window Test Sink";
constexpr const char* kSourceName = "Window Test Source";

// The folders of one computer: its home and XDG folders, kept across the
// program's starts.
struct Computer {
  Computer() {
    char pattern[] = "/tmp/ardvex-window-XXXXXX";
    root = ::mkdtemp(pattern);
  }
  ~Computer() { fs::remove_all(root); }
  void enter() const {
    setenv("HOME", (root / "home").c_str(), 1);
    setenv("XDG_CONFIG_HOME", (root / "config").c_str(), 1);
    setenv("XDG_DATA_HOME", (root / "data").c_str(), 1);
    setenv("XDG_STATE_HOME", (root / "state").c_str(), 1);
    setenv("XDG_CONFIG_DIRS", (root / "site").c_str(), 1);
    // A computer without a desktop session: no secret provider, so the
    // program keeps the passwords in its own private file.
    unsetenv("DBUS_SESSION_BUS_ADDRESS");
  }
  fs::path settingsFolder() const { return root / "config" / "Ardvex"; }
  std::string read(const fs::path& file) const {
    std::ifstream in(file);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  }
  fs::path root;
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
  QPoint cell(int row, C column) {
    return rows().textFrame(row * ConnectionsTableRowsView::kRowHeight, column).center().toPoint();
  }
  QPoint toggle(int row, C column) {
    return rows().toggleRect(row * ConnectionsTableRowsView::kRowHeight, column).center().toPoint();
  }
  // Presses the cell and types into whatever took the keys.
  void typeIntoCell(int row, C column, const QString& text) {
    click(rows(), cell(row, column));
    settle();
    auto* field = dynamic_cast<ArdvexActivatingTextField*>(QApplication::focusWidget());
    ASSERT_NE(field, nullptr) << "the press on the cell left no editor with the keys";
    field->selectAll();
    type(text);
  }

  // Outlives the shell and the engine in it, as in the program.
  std::shared_ptr<audio::AudioServerConnection> audioServer;
  std::shared_ptr<CountedDialogs> dialogs;
  std::unique_ptr<AppDelegate> shell;
  bool terminated = false;
};

// The page's device picker (it shows "Please Select" until a device is
// chosen) and the device of that name from its menu.
void chooseDevice(StreamMatrixView& page, const QString& device) {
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

// At the window's default size nothing a user presses on the page's
// toolbar is cut or behind an arrow.
void expectToolbarWhole(StreamMatrixView& page) {
  MatrixPageToolbar& toolbar = page.toolbar();
  EXPECT_FALSE(toolbar.scrollLeftButton().isVisible());
  EXPECT_FALSE(toolbar.scrollRightButton().isVisible());
  for (QWidget* item : std::initializer_list<QWidget*>{&toolbar.devicePicker(), &toolbar.sampleRatePicker(),
                                                       &toolbar.autoPatchButton(), &toolbar.clearPatchButton()}) {
    SCOPED_TRACE(item->toolTip().toStdString());
    EXPECT_EQ(item->visibleRegion().boundingRect(), item->rect());
  }
}

// A paint-drag down the diagonal from the first crosspoint to the
// `count`th, through the window.
void paintOneToOne(StreamMatrixView& page, int count) {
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

uint16_t freeUdpPort() {
  const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
  socklen_t length = sizeof address;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
  ::close(fd);
  return ntohs(address.sin_port);
}

class ArdvexWindowTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!pipewire_.skipReason().empty()) GTEST_SKIP() << pipewire_.skipReason();
    nodes_.nullDevice("ardvex-window-sink", "Audio/Sink", 2, kSinkName);
    nodes_.nullDevice("ardvex-window-source", "Audio/Source/Virtual", 2, kSourceName);
    nodes_.sync();
    ASSERT_NE(pipewire_.waitForDevice("ardvex-window-sink", false, 2), audio::kAudioDeviceUnknown);
    ASSERT_NE(pipewire_.waitForDevice("ardvex-window-source", true, 2), audio::kAudioDeviceUnknown);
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

TEST_F(ArdvexWindowTest, ANewUserSetsUpAConnectionThroughTheWindow) {
  Computer computer;
  computer.enter();
  writeListenPort(computer, freeUdpPort());
  // The site names a matching server but no STUN server.
  fs::create_directories(computer.root / "site" / "Ardvex");
  std::ofstream(computer.root / "site" / "Ardvex" / "services.json")
      << R"({"udpMatchServerURL": "https://match.site.example", "stunServers": []})";
  app::Uuid id;
  {
    Program program;
    program.launch();
    if (HasFatalFailure()) return;
    saveStep(program.window(), "window-path-01-launched");
    EXPECT_EQ(program.window().size(), QSize(1420, 760));
    EXPECT_EQ(program.state().udpMatchMissingService(), "STUN servers not configured");

    // Connections: "+" adds a row below the first run's default one.
    program.showPage(QStringLiteral("Connections"));
    const size_t before = program.state().connections().size();
    QAbstractButton* add = buttonNamed(program.window(), QStringLiteral("Add Connection"));
    ASSERT_NE(add, nullptr);
    click(*add);
    settle();
    ASSERT_EQ(program.state().connections().size(), before + 1);
    const int row = int(before);
    id = program.state().connections().back().id;
    saveStep(program.window(), "window-path-02-added");

    // Name, address, port and password, each pressed and typed; Return,
    // Tab and a press on the next cell end the edits.
    program.typeIntoCell(row, C::name, QStringLiteral("Studio B"));
    key(Qt::Key_Return);
    program.typeIntoCell(row, C::host, QStringLiteral("127.0.0.3"));
    key(Qt::Key_Tab);
    settle();
    program.typeIntoCell(row, C::port, QStringLiteral("40123"));
    program.typeIntoCell(row, C::password, QStringLiteral("pass word"));
    key(Qt::Key_Return);
    settle();
    saveStep(program.window(), "window-path-03-typed");
    {
      const app::ArdvexConnection& typed = program.state().connections().at(size_t(row));
      EXPECT_EQ(typed.name, "Studio B");
      EXPECT_EQ(typed.host, "127.0.0.3");
      EXPECT_EQ(typed.port, "40123");
      EXPECT_EQ(typed.password, "password");  // a password holds no blanks
    }

    // Escape puts a half-typed cell back; a press on the page's empty space
    // commits another.
    program.typeIntoCell(row, C::host, QStringLiteral("10.9.9.9"));
    saveStep(program.window(), "window-path-04-half-typed");
    key(Qt::Key_Escape);
    settle();
    EXPECT_EQ(program.state().connections().at(size_t(row)).host, "127.0.0.3");
    program.typeIntoCell(row, C::name, QStringLiteral("Studio B2"));
    ConnectionsView& page = program.page<ConnectionsView>();
    click(page, QPoint(page.width() - 40, 24));  // right of "+" and "-": nothing there
    settle();
    EXPECT_EQ(program.state().connections().at(size_t(row)).name, "Studio B2");

    // Switched on and encrypted.
    click(program.rows(), program.toggle(row, C::enabled));
    settle();
    click(program.rows(), program.toggle(row, C::encryption));
    settle();
    EXPECT_TRUE(program.state().connections().at(size_t(row)).enabled);
    EXPECT_TRUE(program.state().connections().at(size_t(row)).encryption);
    saveStep(program.window(), "window-path-05-enabled");

    // The routing pages work on the selected connection: the new row.
    ASSERT_EQ(program.state().selectedConnectionID(), id);
    program.showPage(QStringLiteral("Transmit"));
    expectToolbarWhole(program.page<StreamMatrixView>());
    chooseDevice(program.page<StreamMatrixView>(), QString::fromLatin1(kSourceName));
    paintOneToOne(program.page<StreamMatrixView>(), 2);
    EXPECT_EQ(program.state().transmitPatchedChannels(id), (std::vector<int64_t>{1, 2}));
    saveStep(program.window(), "window-path-06-transmit");
    program.showPage(QStringLiteral("Receive"));
    expectToolbarWhole(program.page<StreamMatrixView>());
    chooseDevice(program.page<StreamMatrixView>(), QString::fromLatin1(kSinkName));
    paintOneToOne(program.page<StreamMatrixView>(), 2);
    EXPECT_EQ(program.state().receiveCrosspoints().size(), 2u);
    saveStep(program.window(), "window-path-07-receive");

    // Ctrl+S: the passwords left out, the file where the user says.
    const fs::path exported = computer.root / "export.ardvex";
    whenModalShows([exported](QWidget& alert) {
      // The save panel follows the question; its name field has the keys.
      whenModalShows([exported](QWidget&) {
        QTest::keyClick(keyTarget(), Qt::Key_A, Qt::ControlModifier);
        type(QString::fromStdString(exported.string()));
        key(Qt::Key_Return);
      });
      pressDialogButton(alert, QStringLiteral("Leave Out"));
    });
    key(Qt::Key_S, Qt::ControlModifier);
    settle();
    ASSERT_TRUE(fs::exists(exported));
    EXPECT_EQ(computer.read(exported).find("password\":\"password"), std::string::npos);

    // Quit through the menu, answering its question.
    QMenuBar* bar = program.window().menuBar();
    QAction* application = nullptr;
    for (QAction* action : bar->actions())
      if (action->text() == QStringLiteral("Ardvex")) application = action;
    ASSERT_NE(application, nullptr);
    click(*bar, bar->actionGeometry(application).center());
    settle();
    QMenu* menu = openMenu();
    ASSERT_NE(menu, nullptr);
    saveStep(*menu, "window-path-08-menu");
    whenModalShows([](QWidget& alert) { pressDialogButton(alert, QStringLiteral("Quit")); });
    ASSERT_TRUE(pickFromMenu(*menu, QStringLiteral("Quit Ardvex")));
    settle();
    EXPECT_TRUE(program.terminated);
  }

  // The settings file never holds the password; the private one does.
  EXPECT_TRUE(fs::exists(computer.settingsFolder() / "secrets.json"));
  const std::string settings = computer.read(computer.settingsFolder() / "settings.json");
  EXPECT_EQ(settings.find("password\":\"password"), std::string::npos);
  EXPECT_NE(settings.find("Studio B2"), std::string::npos);

  // Started again with the same folders: every value is back.
  Program again;
  again.launch();
  if (HasFatalFailure()) return;
  again.showPage(QStringLiteral("Connections"));
  saveStep(again.window(), "window-path-09-restarted");
  const auto& rows = again.state().connections();
  const auto back = std::find_if(rows.begin(), rows.end(), [&id](const auto& r) { return r.id == id; });
  ASSERT_NE(back, rows.end());
  EXPECT_EQ(back->name, "Studio B2");
  EXPECT_EQ(back->host, "127.0.0.3");
  EXPECT_EQ(back->port, "40123");
  EXPECT_EQ(back->password, "password");
  EXPECT_TRUE(back->enabled);
  EXPECT_TRUE(back->encryption);
  EXPECT_EQ(again.state().transmitPatchedChannels(id), (std::vector<int64_t>{1, 2}));
  EXPECT_EQ(again.state().receiveCrosspoints().size(), 2u);
  ASSERT_TRUE(again.state().selectedInputDevice());
  EXPECT_TRUE(QString::fromStdString(again.state().selectedInputDevice()->name).startsWith(kSourceName));
  ASSERT_TRUE(again.state().selectedOutputDevice());
  EXPECT_TRUE(QString::fromStdString(again.state().selectedOutputDevice()->name).startsWith(kSinkName));

  again.shell->terminateWithoutAsking();
  settle();
}

}  // namespace
}  // namespace ardvex::ui
