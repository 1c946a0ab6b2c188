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

#include <algorithm>
#include <filesystem>
#include <fstream>

#include <QFileDialog>

#include "ArdvexApp/tests/window/WindowProgram.h"
#include "ArdvexApp/ui/matrix/MatrixPageToolbar.h"

namespace ardvex::ui {
namespace {

namespace fs = std::filesystem;
using C = ConnectionColumn;
using namespace testing;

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

TEST_F(ArdvexWindowTest, ANewUserSetsUpAConnectionThroughTheWindow) {
  Computer computer;
  computer.enter();
  writeListenPort(computer, freeUdpPort());
  // The site names a matching server but no STUN server.
  fs::create_directories(computer.root() / "site" / "Ardvex");
  std::ofstream(computer.root() / "site" / "Ardvex" / "services.json")
      << R"({"udpMatchServerURL": "https://match.site.example", "stunServers": []})";
  app::Uuid id;
  {
    Program program;
    program.launch();
    if (HasFatalFailure()) return;
    saveStep(program.window(), "window-path-01-launched");
    EXPECT_EQ(program.window().size(), QSize(1420, 760));
    EXPECT_EQ(program.state().udpMatchMissingService(), "STUN servers not configured");

    // Connections: "+" selects the first run's empty row; no second one.
    program.showPage(QStringLiteral("Connections"));
    ASSERT_EQ(program.state().connections().size(), 1u);
    QAbstractButton* add = buttonNamed(program.window(), QStringLiteral("Add Connection"));
    ASSERT_NE(add, nullptr);
    click(*add);
    settle();
    ASSERT_EQ(program.state().connections().size(), 1u);
    const int row = 0;
    id = program.state().connections().front().id;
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
    const fs::path exported = computer.root() / "export.ardvex";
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
    whenModalShows([](QWidget& alert) { pressDialogButton(alert, QStringLiteral("Quit")); });
    program.chooseFromApplicationMenu(QStringLiteral("Quit Ardvex"), "window-path-08-menu");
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

// A hand holds a button down for a while, the event loop turning beneath:
// the focus dismissal cleared the focus "+" took with the press before its
// release, and the release clicked nothing (by hand, "+" added a row only
// now and then). Each press adds its row, and the buttons beside it work.
TEST_F(ArdvexWindowTest, AddConnectionPressedAtAHandsPaceAddsARowEachTime) {
  Computer computer;
  computer.enter();
  writeListenPort(computer, freeUdpPort());
  Program program;
  program.launch();
  if (HasFatalFailure()) return;
  program.showPage(QStringLiteral("Connections"));
  const size_t before = program.state().connections().size();
  QAbstractButton* add = buttonNamed(program.window(), QStringLiteral("Add Connection"));
  ASSERT_NE(add, nullptr);
  for (int press = 0; press < 3; ++press) {
    // The last row names a peer: "+" adds rather than selects an empty row.
    program.typeIntoCell(int(program.state().connections().size()) - 1, C::name,
                         QStringLiteral("Studio %1").arg(press));
    key(Qt::Key_Return);
    settle();
    QTest::mousePress(add, Qt::LeftButton);
    QTest::qWait(80);
    QTest::mouseRelease(add, Qt::LeftButton);
    settle();
  }
  EXPECT_EQ(program.state().connections().size(), before + 3);
  program.shell->terminateWithoutAsking();
  settle();
}

// Save and open panels given no folder of their own open in the home folder
// of a computer that has no Documents (Qt alone opened the folder the
// program was started from: the source tree, or / at login), and then
// where the last panel was answered, as a desktop's panels do.
TEST_F(ArdvexWindowTest, FilePanelsOpenAtHomeThenWhereTheLastOneWasAnswered) {
  Computer computer;
  computer.enter();
  writeListenPort(computer, freeUdpPort());
  const fs::path saves = computer.root() / "saves";
  fs::create_directories(saves);
  Program program;
  program.launch();
  if (HasFatalFailure()) return;
  auto panelFolder = [](QWidget& panel) {
    auto* files = qobject_cast<QFileDialog*>(&panel);
    return files ? fs::path(files->directory().absolutePath().toStdString()) : fs::path("(no file panel)");
  };

  fs::path opened;
  whenModalShows([&](QWidget& panel) {
    opened = panelFolder(panel);
    auto* name = panel.findChild<QLineEdit*>(QStringLiteral("fileNameEdit"));
    ASSERT_NE(name, nullptr);
    // Keys into the field the user pressed (the panel may not yet hold the
    // application's focus when it comes up offscreen).
    click(*name);
    QTest::keyClick(name, Qt::Key_A, Qt::ControlModifier);
    QTest::keyClicks(name, QString::fromStdString((saves / "mine").string()));
    QTest::keyClick(name, Qt::Key_Return);
  });
  program.chooseFromApplicationMenu(QStringLiteral("Save configuration"));
  settle();
  EXPECT_EQ(opened, computer.root());
  EXPECT_TRUE(fs::exists(saves / "mine.ardvex"));

  struct Case {
    const char* name;
    std::function<void()> open;
  };
  const Case cases[] = {
      {"restore configuration",
       [&program] { program.chooseFromApplicationMenu(QStringLiteral("Restore configuration from file")); }},
      {"export diagnostics",
       [&program] {
         program.showPage(QStringLiteral("General"));
         QAbstractButton* exportButton = buttonNamed(program.window(), QStringLiteral("Export"));
         ASSERT_NE(exportButton, nullptr);
         click(*exportButton);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    opened.clear();
    whenModalShows([&](QWidget& panel) {
      opened = panelFolder(panel);
      pressDialogButton(panel, QStringLiteral("Cancel"));
    });
    c.open();
    settle();
    EXPECT_EQ(opened, saves);
  }
  program.shell->terminateWithoutAsking();
  settle();
}

}  // namespace
}  // namespace ardvex::ui
