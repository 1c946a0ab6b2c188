/*
 * Drives the application shell through a ShellHarness on a simulated TestMachine, from launch to
 * termination. Tests call launch first, then act through the tray, the window's menus, the
 * keyboard, a session request or a real signal, and read the outcome from what the harness and
 * machine recorded: log lines, beeps, alerts, panels, opened addresses and terminations. Settings
 * live in the machine, so two harnesses on one machine stand for two starts of the program. The
 * last test needs two screens and skips itself otherwise.
 */
#include "ArdvexApp/ui/shell/AppDelegate.h"

#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>

#include <QAction>
#include <QLabel>
#include <QApplication>
#include <QMenuBar>
#include <QMessageBox>
#include <QTimer>

#include "ArdvexApp/ui/controls/FocusDismissMonitor.h"
#include "ArdvexApp/ui/shell/AboutWindowController.h"
#include "ArdvexApp/ui/shell/ArdvexUpdater.h"
#include "ArdvexApp/ui/shell/TerminationSignals.h"
#include "ArdvexApp/ui/shell/tests/ShellTestSupport.h"

namespace ardvex::ui {
namespace {

using testing::ShellHarness;

// Gives lines.size() when the text is absent, so a missing line sorts after every line that is
// present.
size_t indexOf(const std::vector<std::string>& lines, const std::string& text) {
  return size_t(std::find(lines.begin(), lines.end(), text) - lines.begin());
}

// Compares the whole text, ellipsis included, and returns the first match at any depth under the
// menu bar. Several tests call trigger on the result directly, so the title they pass must exist.
QAction* menuAction(QMainWindow& window, const QString& title) {
  for (QAction* action : window.menuBar()->findChildren<QAction*>()) {
    if (action->text() == title) return action;
  }
  return nullptr;
}

// A UDP port free a moment ago, for the one test that opens the socket.
std::string freeUdpPort() {
  const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
  // The port stays zero, which makes bind choose a free one; getsockname then reads the choice
  // back. The descriptor is closed before returning so that the transport can bind the same port.
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
  socklen_t length = sizeof address;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
  ::close(fd);
  return std::to_string(ntohs(address.sin_port));
}

TEST(AppDelegateTest, LaunchRunsInOrderAndAutostartsOnce) {
  app::test::TestMachine machine;
  ShellHarness h(machine);
  h.launch();
  EXPECT_EQ(h.shell->launchSteps(),
            (std::vector<std::string>{"icon", "state", "tray", "window built", "window shown", "fit", "preflight",
                                      "autostart", "focus dismissal", "activity", "updater"}));
  EXPECT_EQ(h.tray->installs, 1);
  EXPECT_EQ(h.tray->tooltip, "Ardvex");
  EXPECT_EQ(h.window().windowTitle(), QStringLiteral("Ardvex"));
  EXPECT_TRUE(h.window().isVisible());
  const auto lines = machine.lines("Bridge");
  const size_t preflight = indexOf(lines, "Microphone access: authorized");
  const size_t started = indexOf(lines, "Audio thread initialized and running");
  // Presence is checked for the later line only. Were the preflight line missing, its index would
  // be lines.size(), above started, and the next check would fail.
  ASSERT_LT(started, lines.size());
  EXPECT_LT(preflight, started);
  // Engine switched on and the connections started (the delay counting).
  EXPECT_TRUE(h.state().engineEnabled());
  EXPECT_TRUE(h.state().startupDelayActive());
  EXPECT_TRUE(FocusDismissMonitor::shared().isInstalled());
  EXPECT_TRUE(ArdvexUpdater::exists());
  EXPECT_EQ(h.shell->activityToken(), ShellHarness::kActivityToken);

  // A second launch must change nothing: the audio thread's line still stands once in the log, and
  // neither the inhibitor nor the tray is taken again.
  h.shell->launch();
  const auto again = machine.lines("Bridge");
  EXPECT_EQ(std::count(again.begin(), again.end(), "Audio thread initialized and running"), 1);
  EXPECT_EQ(h.activitiesBegun, 1);
  EXPECT_EQ(h.tray->installs, 1);
}

TEST(AppDelegateTest, WithoutAnInhibitorOneLineSaysSo) {
  app::test::TestMachine machine;
  ShellHarness h(machine);
  // No bus: the inhibitor's token is -1.
  ShellEnvironment environment = h.shell->environment();
  environment.beginActivity = [] { return -1; };
  // The environment is handed over at construction, so the harness's shell is replaced by one with
  // the changed closure before anything is launched.
  h.shell = std::make_unique<AppDelegate>(std::move(environment));
  h.launch();
  EXPECT_TRUE(machine.logged("Bridge", "Idle inhibitor not held: no system bus or login manager"));
}

TEST(AppDelegateTest, CloseHidesWithATrayAndMinimisesWithout) {
  for (bool tray : {true, false}) {
    SCOPED_TRACE(tray ? "tray" : "no tray");
    app::test::TestMachine machine;
    ShellHarness h(machine, tray);
    h.launch();
    h.window().close();
    if (tray) {
      EXPECT_FALSE(h.window().isVisible());
      // The tray entry is the way back to a hidden window. Without a tray the window is only
      // minimised, and showSettingsWindow is called directly; both ways must end visible and not
      // minimised.
      ASSERT_TRUE(h.tray->trigger("Settings"));
    } else {
      EXPECT_TRUE(h.window().isVisible());
      EXPECT_TRUE(h.window().isMinimized());
      h.shell->showSettingsWindow();
    }
    EXPECT_TRUE(h.window().isVisible());
    EXPECT_FALSE(h.window().isMinimized());

    // The taskbar switch: works with a tray; without one the entry stays.
    h.state().setShowInDock(false);
    if (tray) {
      ASSERT_FALSE(h.skips.empty());
      // Each recorded skip pairs a native window id with whether the taskbar should leave that
      // window out; the last one is what stands.
      EXPECT_EQ(h.skips.back(), std::make_pair(uintptr_t(h.window().winId()), true));
      EXPECT_TRUE(machine.logged("Bridge", "Ardvex hidden from taskbar"));
    } else {
      // Without a tray, hiding the taskbar entry would leave no way to reach the window. Having no
      // recorded skips passes too; what must not appear is a request to hide.
      for (const auto& skip : h.skips) EXPECT_FALSE(skip.second);
      EXPECT_TRUE(machine.logged("Bridge", "No system tray: Ardvex stays in the taskbar"));
    }
  }
}

// Each row picks a way to quit, the lock, the connection state and the user's answer. A locked
// interface refuses with one beep and no question. Otherwise one question is asked, and its answer
// alone decides; the connection state only changes the message.
TEST(AppDelegateTest, EveryQuitPathTakesTheOneRule) {
  enum class Path { tray, menu, shortcut, session };
  struct Case {
    const char* name;
    Path path;
    bool locked;
    ConnectionState connection;
    int answer;  // 1000 Cancel, 1001 Quit
    bool quits;
    // An empty string differs from nullptr: the question is asked, but with no warning under its
    // title, as for an idle connection.
    const char* message;  // nullptr: no question asked
  };
  const char* active = "Active audio/connect sessions will stop when Ardvex quits.";
  const Case cases[] = {
      {"tray, locked", Path::tray, true, ConnectionState::connected, 1001, false, nullptr},
      {"menu, locked", Path::menu, true, ConnectionState::idle, 1001, false, nullptr},
      {"Ctrl+Q, locked", Path::shortcut, true, ConnectionState::idle, 1001, false, nullptr},
      {"tray, idle, Quit", Path::tray, false, ConnectionState::idle, 1001, true, ""},
      {"menu, connecting, Quit", Path::menu, false, ConnectionState::connecting, 1001, true, active},
      {"Ctrl+Q, connected, Quit", Path::shortcut, false, ConnectionState::connected, 1001, true, active},
      {"menu, idle, Cancel", Path::menu, false, ConnectionState::idle, 1000, false, ""},
      {"tray, connected, Cancel", Path::tray, false, ConnectionState::connected, 1000, false, active},
      {"session manager, locked", Path::session, true, ConnectionState::connected, 1001, false, nullptr},
      {"session manager, idle, Quit", Path::session, false, ConnectionState::idle, 1001, true, ""},
      {"session manager, connecting, Cancel", Path::session, false, ConnectionState::connecting, 1000, false, active},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    app::test::TestMachine machine;
    ShellHarness h(machine);
    h.launch();
    h.state().cancelStartupDelay(true);
    h.state().setConnectionState(c.connection);
    h.state().setIsUILocked(c.locked);
    // The answer is queued for locked rows too, and there it is Quit. Should the lock fail to stop
    // the request, the program would terminate and the row would fail.
    machine.ui->alertAnswers = {{c.answer, std::nullopt}};
    switch (c.path) {
      case Path::tray:
        ASSERT_TRUE(h.tray->trigger("Quit Ardvex"));
        break;
      case Path::menu:
        menuAction(h.window(), QStringLiteral("Quit Ardvex"))->trigger();
        break;
      case Path::shortcut:
        h.window().activateWindow();
        // A window shortcut fires only in the active window, so the key press has to wait for
        // activation.
        ASSERT_TRUE(QTest::qWaitForWindowActive(&h.window()));
        QTest::keyClick(&h.window(), Qt::Key_Q, Qt::ControlModifier);
        break;
      case Path::session:
        // The session path also returns its verdict to the caller, which must agree with whether
        // termination ran.
        EXPECT_EQ(h.shell->allowSessionEnd(true), c.quits);
        break;
    }
    EXPECT_EQ(h.terminations, c.quits ? 1 : 0);
    EXPECT_EQ(h.shell->hasTerminated(), c.quits);
    EXPECT_EQ(machine.ui->beeps, c.locked ? 1 : 0);
    if (c.message == nullptr) {
      EXPECT_TRUE(machine.ui->alerts.empty());
    } else {
      ASSERT_EQ(machine.ui->alerts.size(), 1u);
      EXPECT_EQ(machine.ui->alerts[0].title, "Quit Ardvex?");
      EXPECT_EQ(machine.ui->alerts[0].message, c.message);
    }
  }
}

TEST(AppDelegateTest, ASessionEndWithoutInteractionAsksNothing) {
  app::test::TestMachine machine;
  ShellHarness h(machine);
  h.launch();
  h.state().setIsUILocked(true);
  // With no interaction allowed, the lock cannot refuse and no question can be put. The request is
  // granted, yet granting it here does not itself terminate, unlike an interactive request
  // answered with Quit.
  EXPECT_TRUE(h.shell->allowSessionEnd(false));
  EXPECT_EQ(machine.ui->beeps, 0);
  EXPECT_TRUE(machine.ui->alerts.empty());
  EXPECT_EQ(h.terminations, 0);
}

TEST(AppDelegateTest, TerminationFlushesThenStopsEngineThenTransportThenInhibitor) {
  app::test::TestMachine machine;
  ShellHarness h(machine);
  h.startupDelaySeconds = 0;
  // No startup delay and a real port let the transport open its socket. Without that, the later
  // check that the socket is closed would pass with nothing having been stopped.
  h.listenPort = freeUdpPort();
  h.launch();
  ASSERT_TRUE(QTest::qWaitFor(
      [&] {
        // Thread events are delivered by hand on each poll, ahead of the look at the socket.
        h.state().deliverThreadEvents();
        return h.state().transport().isSocketOpen();
      },
      20000));
  h.state().scheduleConfigurationSave();
  ASSERT_TRUE(h.state().configurationSavePending());
  bool checked = false;
  // The hook runs as the inhibitor is released, so whatever it inspects must be finished by then:
  // the pending save written, the window frame stored, the engine stopped and the socket closed.
  // The checked flag proves that the hook ran at all.
  h.onEndActivity = [&] {
    checked = true;
    EXPECT_FALSE(h.state().configurationSavePending());
    EXPECT_TRUE(machine.settings->jsonValue(MainWindow::kFrameKey).has_value());
    EXPECT_FALSE(h.state().audioEngine().isRunning());
    EXPECT_FALSE(h.state().transport().isSocketOpen());
  };
  // Locked, and still it ends: the system's request is not refused.
  h.state().setIsUILocked(true);
  h.shell->terminateWithoutAsking();
  ASSERT_TRUE(QTest::qWaitFor([&] { return h.terminations == 1; }, 20000));
  EXPECT_TRUE(checked);
  EXPECT_EQ(h.endedToken, ShellHarness::kActivityToken);
  EXPECT_EQ(machine.ui->beeps, 0);
  // Running the sequence again after it has ended must not count a second termination.
  h.shell->runTerminationSequence();
  EXPECT_EQ(h.terminations, 1);
}

TEST(AppDelegateTest, ATerminationSignalClosesTheOpenDialogAndEndsUnasked) {
  app::test::TestMachine machine;
  ShellHarness h(machine);
  h.launch();
  h.state().setIsUILocked(true);
  // Declared after the harness and so destroyed before it: the callback holds a reference to the
  // harness and must not outlive it.
  TerminationSignals signals([&](int) { h.shell->terminateWithoutAsking(); });
  // This must hold before the raise below, since the default action of SIGHUP would end the test
  // process itself.
  ASSERT_TRUE(signals.installed());
  // The signal arrives while a dialog runs its own event loop.
  QMessageBox box(QMessageBox::Warning, QStringLiteral("Ardvex"), QStringLiteral("Pending"),
                  QMessageBox::Ok | QMessageBox::Cancel, &h.window());
  QTimer::singleShot(0, [] { ::raise(SIGHUP); });
  // Returns only once something closes the box. No button is pressed here, so the signal's
  // callback has to do it from inside the dialog's own event loop.
  box.exec();
  ASSERT_TRUE(QTest::qWaitFor([&] { return h.terminations == 1; }, 20000));
  EXPECT_TRUE(machine.ui->alerts.empty());
  EXPECT_EQ(machine.ui->beeps, 0);
}

TEST(AppDelegateTest, MenusOfferTheirCommandsWithControlShortcuts) {
  app::test::TestMachine machine;
  ShellHarness h(machine);
  h.launch();
  std::vector<std::pair<std::string, std::string>> rows;
  // Separators appear as rows with an empty title and shortcut, so the comparison fixes the
  // grouping as well as the order.
  for (const auto& row : h.tray->rows) rows.emplace_back(row.title, row.shortcut);
  EXPECT_EQ(rows, (std::vector<std::pair<std::string, std::string>>{{"About", ""},
                                                                    {"Settings", "Ctrl+,"},
                                                                    {"", ""},
                                                                    {"Save Configuration", ""},
                                                                    {"Restore Configuration", ""},
                                                                    {"", ""},
                                                                    {"Manual", ""},
                                                                    {"Check for Software Update…", ""},
                                                                    {"", ""},
                                                                    {"Quit Ardvex", "Ctrl+Q"}}));
  struct Command {
    const char* title;
    const char* shortcut;
  };
  for (const Command& command : {Command{"About Ardvex", ""}, Command{"Settings…", "Ctrl+,"},
                                 Command{"Save configuration", "Ctrl+S"},
                                 Command{"Restore configuration from file", "Ctrl+O"}, Command{"Quit Ardvex", "Ctrl+Q"},
                                 Command{"Minimize", "Ctrl+M"}, Command{"Zoom", ""}, Command{"Bring All to Front", ""},
                                 Command{"Manual", ""}, Command{"Check for Software Update…", ""}}) {
    SCOPED_TRACE(command.title);
    QAction* action = menuAction(h.window(), QString::fromUtf8(command.title));
    ASSERT_NE(action, nullptr);
    EXPECT_EQ(action->shortcut(), QKeySequence(QString::fromUtf8(command.shortcut)));
  }
  for (QAction* action : h.window().menuBar()->findChildren<QAction*>()) {
    EXPECT_FALSE(action->text().startsWith(QStringLiteral("New"))) << action->text().toStdString();
  }
  // Without a site the manual has nowhere to go.
  EXPECT_FALSE(menuAction(h.window(), QStringLiteral("Manual"))->isEnabled());
  // Row 6 is Manual, counting from zero with the separators included: About, Settings, separator,
  // Save, Restore, separator, Manual.
  EXPECT_FALSE(h.tray->rows[6].enabled);
  h.tray->trigger("Manual");
  EXPECT_TRUE(h.opened.empty());
}

TEST(AppDelegateTest, LockedRestoreBeepsAndSaveStillAsks) {
  app::test::TestMachine machine;
  ShellHarness h(machine);
  h.launch();
  h.state().setIsUILocked(true);
  menuAction(h.window(), QStringLiteral("Restore configuration from file"))->trigger();
  h.tray->trigger("Restore Configuration");
  // One beep for the menu's restore and one for the tray's, with no file panel opened by either.
  // The lock guards what would change the configuration; saving still opens its panel.
  EXPECT_EQ(machine.ui->beeps, 2);
  EXPECT_TRUE(machine.ui->panels.empty());
  menuAction(h.window(), QStringLiteral("Save configuration"))->trigger();
  EXPECT_EQ(machine.ui->panels.size(), 1u);
}

TEST(AppDelegateTest, AboutIsOnePanelCentredOnTheWindow) {
  app::test::TestMachine machine;
  ShellHarness h(machine);
  h.launch();
  h.tray->trigger("About");
  AboutWindowController* first = h.shell->aboutWindowController();
  ASSERT_NE(first, nullptr);
  // Moving the window between the two requests shows that the second one centres the existing
  // panel afresh instead of leaving it where it was.
  h.window().move(h.window().pos() + QPoint(-100, -50));
  menuAction(h.window(), QStringLiteral("About Ardvex"))->trigger();
  EXPECT_EQ(h.shell->aboutWindowController(), first);
  QWidget& panel = first->panel();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&panel));
  EXPECT_EQ(panel.size(), QSize(AboutView::kWidth, AboutView::kHeight));
  // Floating-point rectangles keep the half pixel that an integer centre would round away.
  const QPointF offset = QRectF(panel.frameGeometry()).center() - QRectF(h.window().frameGeometry()).center();
  EXPECT_LE(std::abs(offset.x()), 2.0);
  EXPECT_LE(std::abs(offset.y()), 20.0);  // the panel's own title bar
  int panels = 0;
  // Counts by object name over all top-level widgets, so a second panel would be found even if the
  // controller no longer pointed to it.
  for (QWidget* widget : QApplication::topLevelWidgets()) panels += widget->objectName() == QStringLiteral("aboutPanel");
  EXPECT_EQ(panels, 1);
  auto* version = panel.findChild<QLabel*>(QStringLiteral("aboutVersion"));
  ASSERT_NE(version, nullptr);
  EXPECT_EQ(version->text(), QStringLiteral("Version 2.4.1"));
  EXPECT_EQ(panel.findChild<QLabel*>(QStringLiteral("aboutLink")), nullptr);
  panel.setWindowOpacity(1.0);
  testing::saveImage(panel, "about");
}

TEST(AppDelegateTest, UpdatesAndManualWithASite) {
  app::test::TestMachine machine;
  ShellHarness h(machine, true, QUrl(QStringLiteral("https://ardvex.example")));
  h.launch();
  menuAction(h.window(), QStringLiteral("Check for Software Update…"))->trigger();
  ASSERT_EQ(machine.ui->alerts.size(), 1u);
  EXPECT_EQ(machine.ui->alerts[0].title, ArdvexUpdater::kNotice);
  EXPECT_EQ(machine.ui->alerts[0].message, "Version 2.4.1");
  menuAction(h.window(), QStringLiteral("Manual"))->trigger();
  // The manual's address is the site with /manual/ appended. The same site also gives the About
  // panel the link that it lacks without one.
  EXPECT_EQ(h.opened, std::vector<std::string>{"https://ardvex.example/manual/"});
  h.shell->showAbout();
  EXPECT_NE(h.shell->aboutWindowController()->panel().findChild<QLabel*>(QStringLiteral("aboutLink")), nullptr);
}

TEST(AppDelegateTest, TwoStartsGiveTheSameFrame) {
  app::test::TestMachine machine;
  QRect first;
  {
    ShellHarness h(machine);
    h.launch();
    // The 1920 x 1080 screen, 2 px frame margins: 1420 x 760 of content
    // centred.
    first = h.window().frameGeometry();
    // Margins of 2 px on each side make 1420 x 760 into 1424 x 764; centring gives (1920 - 1424) /
    // 2 = 248 and (1080 - 764) / 2 = 158.
    EXPECT_EQ(first, QRect(248, 158, 1424, 764));
    EXPECT_EQ(machine.settings->integerValue(MainWindow::kLayoutVersionKey), 2);
    h.window().move(300, 200);
    // Read back after the move, so the second start is compared with the frame the window really
    // took.
    first = h.window().frameGeometry();
    // Termination stores the frame in the machine's settings, which outlive this harness and are
    // read by the next one.
    h.shell->runTerminationSequence();
  }
  ShellHarness h(machine);
  h.launch();
  EXPECT_EQ(h.window().frameGeometry(), first);
  EXPECT_EQ(machine.settings->jsonValue(MainWindow::kFrameKey),
            (nlohmann::json{{"x", first.x()}, {"y", first.y()}, {"width", first.width()}, {"height", first.height()}}));
}

}  // namespace
}  // namespace ardvex::ui

namespace ardvex::ui {
namespace {

// Run by the test registered with the two-screen offscreen configuration.
TEST(AppDelegateTwoScreensTest, ViewMinimumFromTheSmallestOfEachDimension) {
  if (QGuiApplication::screens().size() != 2) GTEST_SKIP() << "needs the two-screen configuration";
  app::test::TestMachine machine;
  testing::ShellHarness h(machine);
  h.launch();
  EXPECT_EQ(h.window().content().minimumSize(), QSize(900, 600));
  // First launch on the landscape screen: 1420 x 760 of content, centred.
  EXPECT_EQ(h.window().frameGeometry(), QRect(568, 338, 1424, 764));
}

}  // namespace
}  // namespace ardvex::ui
