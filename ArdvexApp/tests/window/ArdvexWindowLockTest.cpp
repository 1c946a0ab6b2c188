// The interface lock as a user meets it in the window the program builds:
// locked through the page header's button and its PIN dialog, the window
// takes no edit from anything a user would try (a press or a key on a
// Connections cell, a switch, "+", a paint on either matrix, a channel's
// name, "Name from Source", the restore command), quitting is refused with the desktop's beep and the program
// keeps running, and rows still select. A wrong PIN leaves it locked; the
// right one unlocks it and edits work again.
// Pictures land in ui-images/ (window-lock-*.png).

#include "ArdvexApp/tests/window/WindowProgram.h"
#include "ArdvexApp/ui/controls/ConnectionCellTextFieldContainer.h"
#include "ArdvexApp/ui/matrix/ChannelLabelsCardView.h"
#include "ArdvexApp/ui/matrix/ChannelLabelsPanelView.h"
#include "ArdvexApp/ui/matrix/ThreePaneSplitView.h"

namespace ardvex::ui {
namespace {

using namespace testing;

// Presses the header's lock button and answers its PIN dialog; when a
// second alert follows (a refused PIN), its text lands in `refusal` and it
// is dismissed.
void pressLockButton(Program& program, const QString& name, const QString& pin, const QString& button,
                     std::string* refusal = nullptr) {
  QAbstractButton* lock = buttonNamed(program.window(), name);
  ASSERT_NE(lock, nullptr) << name.toStdString();
  whenModalShows([pin, button, refusal](QWidget& dialog) {
    typePINs(dialog, pin, pin);
    if (refusal) {
      whenModalShows(
          [refusal](QWidget& alert) {
            *refusal = alertText(alert);
            pressDialogButton(alert, QStringLiteral("OK"));
          },
          &dialog);
    }
    pressDialogButton(dialog, button);
  });
  click(*lock);
  settle();
  // The desktop hands the keys back to the window when its dialog goes.
  program.window().activateWindow();
  EXPECT_TRUE(QTest::qWaitForWindowActive(&program.window()));
}

TEST_F(ArdvexWindowTest, ALockedWindowTakesNoEditUntilItsPINUnlocksIt) {
  // Set up before: two rows (off, so nothing is sent), the null devices
  // chosen and the first row patched 1:1 both ways.
  Computer computer;
  computer.enter();
  test::StudioConfig studio{"Studio A", "Studio B", "127.0.0.2", "lock pass", kWindowSourceNode, kWindowSinkNode};
  studio.channels = 2;
  app::ConnectConfiguration configuration = test::configurationOf(studio);
  configuration.udpListenPort = std::to_string(freeUdpPort());
  configuration.connections.front().enabled = false;
  app::ArdvexConnection second = configuration.connections.front();
  second.id = app::Uuid::random();
  second.name = "Studio C";
  second.host = "127.0.0.3";
  configuration.connections.push_back(second);
  computer.home.write(configuration);
  const app::Uuid first = studio.rowID;

  Program program;
  program.launch();
  if (HasFatalFailure()) return;
  program.showPage(QStringLiteral("Connections"));
  ASSERT_EQ(program.state().connections().size(), 2u);

  pressLockButton(program, QStringLiteral("Lock interface"), QStringLiteral("2468"), QStringLiteral("Lock"));
  ASSERT_TRUE(program.state().isUILocked());
  EXPECT_EQ(program.state().statusText(), "Ardvex locked");
  EXPECT_NE(buttonNamed(program.window(), QStringLiteral("Unlock interface")), nullptr);
  saveStep(program.window(), "window-lock-01-connections");

  const std::vector<app::ArdvexConnection> rows = program.state().connections();
  const auto crosspoints = program.state().receiveCrosspoints();
  const std::vector<int64_t> transmitted = program.state().transmitPatchedChannels(first);
  ASSERT_EQ(crosspoints.size(), 2u);
  ASSERT_EQ(transmitted, (std::vector<int64_t>{1, 2}));
  const int beeps = program.dialogs->beeps;
  const auto noEditor = [] { return dynamic_cast<ArdvexActivatingTextField*>(QApplication::focusWidget()) == nullptr; };

  // A press on the second row's name: no editor, but the row is selected.
  click(program.rows(), program.cell(1, ConnectionColumn::name));
  settle();
  EXPECT_TRUE(noEditor());
  EXPECT_EQ(program.state().selectedConnectionID(), second.id);
  // F2 and typing on the selected row start no edit: each is refused
  // with a beep.
  key(Qt::Key_F2);
  settle();
  EXPECT_TRUE(noEditor());
  type(QStringLiteral("x"));
  settle();
  EXPECT_TRUE(noEditor());
  EXPECT_EQ(program.dialogs->beeps, beeps + 2);
  // The first row's Enabled switch stays off; the press selects the row.
  click(program.rows(), program.toggle(0, ConnectionColumn::enabled));
  settle();
  EXPECT_EQ(program.state().selectedConnectionID(), first);
  // "+" is disabled: no row.
  QAbstractButton* add = buttonNamed(program.window(), QStringLiteral("Add Connection"));
  ASSERT_NE(add, nullptr);
  EXPECT_FALSE(add->isEnabled());
  click(*add);
  settle();
  EXPECT_EQ(program.state().connections(), rows);
  EXPECT_EQ(program.dialogs->beeps, beeps + 2);

  // A paint across both matrices' patched diagonals changes nothing: the
  // disabled grid takes no press, so nothing reaches the state to refuse.
  program.showPage(QStringLiteral("Transmit"));
  paintOneToOne(program.page<StreamMatrixView>(), 2);
  EXPECT_EQ(program.state().transmitPatchedChannels(first), transmitted);
  saveStep(program.window(), "window-lock-02-transmit");
  program.showPage(QStringLiteral("Receive"));
  StreamMatrixView& receive = program.page<StreamMatrixView>();
  paintOneToOne(receive, 2);
  EXPECT_EQ(program.state().receiveCrosspoints(), crosspoints);
  saveStep(program.window(), "window-lock-03-receive");
  EXPECT_EQ(program.dialogs->beeps, beeps + 2);
  // A channel's name takes no edit either.
  ChannelLabelsPanelView& labels = receive.splitView().labelsCard().labelsPanel();
  ConnectionCellTextFieldContainer* name = labels.fieldForChannel(1);
  ASSERT_NE(name, nullptr);
  click(*name);
  settle();
  EXPECT_TRUE(noEditor());
  // "Name from Source" stays pressable on the dimmed page; the state
  // refuses the import with a beep, before any question.
  QAbstractButton* import = buttonNamed(program.window(), QStringLiteral("Name from Source"));
  ASSERT_NE(import, nullptr);
  EXPECT_EQ(dialogsOpenedBy([import] { click(*import); }), 0);
  EXPECT_EQ(program.dialogs->beeps, beeps + 3);

  // Restoring a configuration and quitting are refused with a beep each,
  // without a question, and the program keeps running.
  EXPECT_EQ(dialogsOpenedBy([] { key(Qt::Key_O, Qt::ControlModifier); }), 0);
  EXPECT_EQ(program.dialogs->beeps, beeps + 4);
  EXPECT_EQ(dialogsOpenedBy([&program] { program.chooseFromApplicationMenu(QStringLiteral("Quit Ardvex")); }), 0);
  EXPECT_EQ(program.dialogs->beeps, beeps + 5);
  EXPECT_FALSE(program.terminated);
  EXPECT_TRUE(program.window().isVisible());

  // A wrong PIN: "Incorrect PIN." and still locked.
  std::string refusal;
  pressLockButton(program, QStringLiteral("Unlock interface"), QStringLiteral("1357"), QStringLiteral("Unlock"),
                  &refusal);
  EXPECT_EQ(refusal, "Unlock Ardvex / Incorrect PIN.");
  EXPECT_TRUE(program.state().isUILocked());
  // The right one, after the pause a wrong PIN earns (a second), unlocks
  // it, and an edit works again.
  QTest::qWait(1100);
  pressLockButton(program, QStringLiteral("Unlock interface"), QStringLiteral("2468"), QStringLiteral("Unlock"));
  EXPECT_FALSE(program.state().isUILocked());
  EXPECT_EQ(program.state().statusText(), "Ardvex unlocked");
  program.showPage(QStringLiteral("Connections"));
  program.typeIntoCell(0, ConnectionColumn::name, QStringLiteral("Studio D"));
  key(Qt::Key_Return);
  settle();
  EXPECT_EQ(program.state().connections().front().name, "Studio D");
  saveStep(program.window(), "window-lock-04-unlocked");

  program.shell->terminateWithoutAsking();
  settle();
}

}  // namespace
}  // namespace ardvex::ui
