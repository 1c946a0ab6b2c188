// The window worked from the keyboard alone, as the program builds it:
// Tab and Shift+Tab walk every control of the General page (the local
// name's cell hands Tab on instead of keeping it), each painted control
// Tab reaches shows the focus ring, a picker changes with the arrows and
// opens on Return with its current choice marked, a switch flips on
// Space; on the Connections page the arrows walk a row's cells and Space
// flips its switch and opens its name cell; on the Receive page the arrows
// walk the matrix and Space patches. Tab stops only on controls, never on
// the scrolling frame around them, and the matrix it reaches shows its
// keyboard cell in sight. Pictures land in ui-images/
// (window-keyboard-*.png).

#include <algorithm>
#include <set>

#include <QAbstractScrollArea>
#include <QScrollArea>
#include <QScrollBar>

#include "ArdvexApp/tests/window/FreshWindow.h"
#include "ArdvexApp/ui/controls/FormControlButton.h"
#include "ArdvexApp/ui/controls/TextCellChrome.h"
#include "ArdvexApp/ui/matrix/CrosspointMatrixGeometry.h"
#include "ArdvexApp/ui/panels/ConnectionPanelRowsView.h"
#include "ArdvexApp/ui/panels/ConnectionPanelView.h"
#include "ArdvexApp/ui/workspace/GeneralSettingsView.h"

namespace ardvex::ui {
namespace {

using namespace testing;

// Tab (or Shift+Tab) once, from wherever the keys are.
QWidget* tabOnce(bool backwards = false) {
  key(backwards ? Qt::Key_Backtab : Qt::Key_Tab, backwards ? Qt::ShiftModifier : Qt::NoModifier);
  settle();
  return QApplication::focusWidget();
}

// Tab until the keys reach `target` (at most `limit` presses); the stops
// passed on the way, the target last.
std::vector<QWidget*> tabUntil(QWidget& target, int limit) {
  std::vector<QWidget*> stops;
  for (int i = 0; i < limit && (stops.empty() || stops.back() != &target); ++i) stops.push_back(tabOnce());
  return stops;
}

// The scrolling frames among the stops, by what each scrolls: a frame
// takes the keys and shows nothing for them.
std::vector<std::string> framesAmong(const std::vector<QWidget*>& stops) {
  std::vector<std::string> frames;
  for (QWidget* stop : stops) {
    const auto* frame = qobject_cast<QScrollArea*>(stop);
    if (!qobject_cast<QAbstractScrollArea*>(stop)) continue;
    frames.push_back(frame && frame->widget() ? frame->widget()->metaObject()->className() : "a scroll area");
  }
  return frames;
}

// Whether the matrix's keyboard cell lies whole in the part of it a user
// sees.
bool keyboardCellInSight(CrosspointMatrixView& matrix) {
  if (!matrix.hoveredCell()) return false;
  const QRect cell = matrixCellRect(matrix.config(), *matrix.hoveredCell()).toAlignedRect();
  return matrix.visibleRegion().boundingRect().contains(cell);
}

// Whether the control, as painted now, shows the focus colour somewhere.
bool showsFocusColour(QWidget& control) {
  const QImage picture = control.grab().toImage();
  const QRgb ring = TextCellPalette::focus().rgb();
  for (int y = 0; y < picture.height(); ++y)
    for (int x = 0; x < picture.width(); ++x)
      if ((picture.pixel(x, y) & 0xFFFFFF) == (ring & 0xFFFFFF)) return true;
  return false;
}

TEST_F(ArdvexFreshWindowTest, EveryControlIsReachedAndWorkedFromTheKeyboard) {
  auto& general = program.page<GeneralSettingsView>();
  const auto& c = general.controls();

  // Tab from the first stop around the whole window, once: every control
  // of the page is a stop, in reading order, and Tab never stays put.
  QWidget* start = QApplication::focusWidget();
  if (!start) start = tabOnce();
  ASSERT_NE(start, nullptr) << "Tab reaches nothing";
  std::vector<QWidget*> stops{start};
  for (int i = 0; i < 60; ++i) {
    QWidget* next = tabOnce();
    ASSERT_NE(next, nullptr);
    ASSERT_NE(next, stops.back()) << "Tab stays on " << next->metaObject()->className();
    if (next == start) break;
    stops.push_back(next);
  }
  const auto indexOf = [&stops](QWidget* control) {
    return int(std::find(stops.begin(), stops.end(), control) - stops.begin());
  };
  const std::vector<std::pair<const char*, QWidget*>> expected = {
      {"login", c.login},         {"startup delay", c.startupDelay},
      {"taskbar", c.taskbar},     {"folder", c.folder},
      {"interval", c.autoSaveInterval}, {"restart day", c.restartDay},
      {"local name", &c.localName->field()}, {"port", &c.port->field()},
      {"check port", c.checkPort}, {"interface", c.networkInterface},
      {"exclusive", c.exclusiveAccess}, {"latency", c.latencyAdjustment},
      {"export", c.exportDiagnostics},
  };
  int previous = -1;
  for (const auto& [name, control] : expected) {
    SCOPED_TRACE(name);
    if (!control->isEnabled()) continue;  // the taskbar switch without a tray
    const int at = indexOf(control);
    EXPECT_LT(at, int(stops.size())) << "Tab never reaches it";
    EXPECT_GT(at, previous) << "out of reading order";
    previous = std::max(previous, at);
  }
  // Shift+Tab walks back: from the port's field to the local name's.
  c.port->field().setFocus(Qt::TabFocusReason);
  settle();
  EXPECT_EQ(tabOnce(true), &c.localName->field());
  EXPECT_EQ(tabOnce(true), c.restartDay);

  // Each painted stop shows the ring while it has the keys, and none before.
  for (QWidget* control : std::initializer_list<QWidget*>{c.login, c.startupDelay, c.folder, c.restartDay,
                                                          c.checkPort, c.exportDiagnostics}) {
    SCOPED_TRACE(control->toolTip().left(40).toStdString());
    control->clearFocus();
    settle();
    EXPECT_FALSE(showsFocusColour(*control));
    control->setFocus(Qt::TabFocusReason);
    settle();
    EXPECT_TRUE(showsFocusColour(*control));
  }
  c.startupDelay->setFocus(Qt::TabFocusReason);
  settle();
  saveStep(program.window(), "window-keyboard-01-general");

  // A picker: Down chooses the next value without a menu; Return opens the
  // menu on the current one, marked; Escape closes it unchanged.
  ASSERT_EQ(program.state().startupDelaySeconds(), 0);
  key(Qt::Key_Down);
  settle();
  EXPECT_EQ(program.state().startupDelaySeconds(), 5);
  key(Qt::Key_Return);
  settle();
  QMenu* menu = openMenu();
  ASSERT_NE(menu, nullptr) << "Return opens no menu";
  ASSERT_NE(menu->activeAction(), nullptr);
  EXPECT_EQ(menu->activeAction()->text(), QStringLiteral("5 sec"));
  EXPECT_TRUE(menu->activeAction()->isChecked());
  key(Qt::Key_Down);
  key(Qt::Key_Return);
  settle();
  EXPECT_EQ(program.state().startupDelaySeconds(), 10);

  // A switch: Space acts on it (the latency switch asks first: Cancel
  // keeps it off), Return too (Turn On).
  c.latencyAdjustment->setFocus(Qt::TabFocusReason);
  settle();
  ASSERT_FALSE(program.state().automaticLatencyAdjustmentEnabled());
  int asked = 0;
  whenModalShows([&asked](QWidget& alert) {
    ++asked;
    pressDialogButton(alert, QStringLiteral("Cancel"));
  });
  key(Qt::Key_Space);
  settle();
  EXPECT_EQ(asked, 1);
  EXPECT_FALSE(program.state().automaticLatencyAdjustmentEnabled());
  program.window().activateWindow();
  ASSERT_TRUE(QTest::qWaitForWindowActive(&program.window()));
  whenModalShows([&asked](QWidget& alert) {
    ++asked;
    pressDialogButton(alert, QStringLiteral("Turn On"));
  });
  c.latencyAdjustment->setFocus(Qt::TabFocusReason);
  settle();
  key(Qt::Key_Return);
  settle();
  EXPECT_EQ(asked, 2);
  EXPECT_TRUE(program.state().automaticLatencyAdjustmentEnabled());
  // The answered alert gives the window its activation back.
  program.window().activateWindow();
  ASSERT_TRUE(QTest::qWaitForWindowActive(&program.window()));

  // The sidebar's tabs are stops too: Space on "Connections" shows it.
  QAbstractButton* connectionsTab = buttonNamed(program.window(), QStringLiteral("Connections"));
  ASSERT_NE(connectionsTab, nullptr);
  connectionsTab->setFocus(Qt::TabFocusReason);
  settle();
  EXPECT_TRUE(showsFocusColour(*connectionsTab));
  key(Qt::Key_Space);
  settle();
  ConnectionsView& page = program.page<ConnectionsView>();

  // The rows: Tab reaches them, Right walks the row's cells to Enabled,
  // Space flips it; Left back to the name, Space opens its cell, typing and
  // Return store the name.
  std::vector<QWidget*> passed = tabUntil(program.rows(), 10);
  ASSERT_EQ(passed.back(), &program.rows()) << "Tab never reaches the rows";
  EXPECT_EQ(framesAmong(passed), std::vector<std::string>{});
  ASSERT_FALSE(program.state().connections().empty());
  const app::Uuid id = program.state().connections().front().id;
  key(Qt::Key_Down);
  settle();
  ASSERT_EQ(program.state().selectedConnectionID(), id);
  EXPECT_TRUE(showsFocusColour(program.rows())) << "no ring on the row's cell";
  key(Qt::Key_Right);
  settle();
  saveStep(program.window(), "window-keyboard-02-rows");
  key(Qt::Key_Space);
  settle();
  EXPECT_TRUE(program.state().connections().front().enabled);
  key(Qt::Key_Space);
  settle();
  EXPECT_FALSE(program.state().connections().front().enabled);
  key(Qt::Key_Left);
  key(Qt::Key_Space);
  settle();
  ASSERT_NE(dynamic_cast<ArdvexActivatingTextField*>(QApplication::focusWidget()), nullptr) << "no cell opened";
  type(QStringLiteral("Studio K"));
  key(Qt::Key_Return);
  settle();
  EXPECT_EQ(program.state().connections().front().name, "Studio K");
  (void)page;

  // The matrix: with a device chosen, Tab reaches it; Space patches the
  // first crosspoint, Right and Down move to the second, Space patches it.
  program.showPage(QStringLiteral("Receive"));
  chooseDevice(program.page<StreamMatrixView>(), QString::fromLatin1(kSinkName));
  if (HasFatalFailure()) return;
  CrosspointMatrixView& matrix = program.page<StreamMatrixView>().matrixHost().matrix();
  passed = tabUntil(matrix, 20);
  ASSERT_EQ(passed.back(), &matrix) << "Tab never reaches the matrix";
  EXPECT_EQ(framesAmong(passed), std::vector<std::string>{});
  ASSERT_TRUE(matrix.hoveredCell());
  EXPECT_TRUE(keyboardCellInSight(matrix)) << "the keyboard cell is scrolled out of sight";
  key(Qt::Key_Space);
  settle();
  key(Qt::Key_Right);
  key(Qt::Key_Down);
  key(Qt::Key_Space);
  settle();
  saveStep(program.window(), "window-keyboard-03-matrix");
  // Tab leaves the matrix where it was and goes on from stop to stop.
  const QRect seen = matrix.visibleRegion().boundingRect();
  QWidget* after = tabOnce();
  EXPECT_NE(after, &matrix);
  EXPECT_EQ(matrix.visibleRegion().boundingRect(), seen) << "the matrix scrolled as the keys left it";
  EXPECT_NE(tabOnce(), after) << "Tab stays on " << after->metaObject()->className();
  std::set<std::pair<int64_t, int64_t>> patched;
  for (const auto& [key, crosspoint] : program.state().receiveCrosspoints())
    patched.insert({crosspoint.receiveChannel, crosspoint.outputChannel});
  EXPECT_EQ(patched, (std::set<std::pair<int64_t, int64_t>>{{1, 1}, {2, 2}}));

  // Transmit, once around the whole window: its rows panel, toolbar and
  // matrix are stops, their frames are not.
  program.showPage(QStringLiteral("Transmit"));
  chooseDevice(program.page<StreamMatrixView>(), QString::fromLatin1(kSourceName));
  if (HasFatalFailure()) return;
  CrosspointMatrixView& sources = program.page<StreamMatrixView>().matrixHost().matrix();
  passed = tabUntil(sources, 60);
  ASSERT_EQ(passed.back(), &sources) << "Tab never reaches the matrix";
  EXPECT_TRUE(keyboardCellInSight(sources)) << "the keyboard cell is scrolled out of sight";
  const std::vector<QWidget*> around = tabUntil(sources, 60);
  ASSERT_EQ(around.back(), &sources) << "Tab does not come round";
  EXPECT_EQ(framesAmong(around), std::vector<std::string>{});
  saveStep(program.window(), "window-keyboard-04-transmit");
}

}  // namespace
}  // namespace ardvex::ui

namespace ardvex::ui {
namespace {

using namespace testing;

// At the window's least size the Connections table scrolls sideways: the
// keyboard cell the arrows move to is scrolled into sight, and Tab leaves
// the table scrolled where the keys left it.
TEST_F(ArdvexFreshWindowTest, AtItsLeastSizeTheTablesKeyboardCellStaysInSight) {
  program.window().resize(1, 1);
  settle();
  program.showPage(QStringLiteral("Connections"));
  ConnectionsTableView& table = program.page<ConnectionsView>().table();
  QScrollBar& sideways = *table.scrollArea().horizontalScrollBar();
  ASSERT_GT(sideways.maximum(), 0) << "the table fits: nothing to scroll";
  ConnectionsTableRowsView& rows = program.rows();
  const auto cellInSight = [&rows] {
    const QRect cell = rows.keyboardCellRect();
    return !cell.isEmpty() && rows.visibleRegion().boundingRect().contains(cell);
  };

  ASSERT_EQ(tabUntil(rows, 12).back(), &rows) << "Tab never reaches the rows";
  key(Qt::Key_Down);
  settle();
  ASSERT_TRUE(rows.showsKeyboardCell());
  EXPECT_TRUE(cellInSight()) << "at " << rawValue(rows.keyboardCell()).toStdString();
  // Right to the last cell that acts (the bitrate), each in sight.
  for (int i = 0; i < 12; ++i) {
    key(Qt::Key_Right);
    settle();
    SCOPED_TRACE(rawValue(rows.keyboardCell()).toStdString());
    EXPECT_TRUE(cellInSight());
  }
  EXPECT_EQ(rows.keyboardCell(), ConnectionColumn::encoderBitRate);
  saveStep(program.window(), "window-keyboard-05-least-size-rows");
  const int scrolled = sideways.value();
  QWidget* after = tabOnce();
  EXPECT_NE(after, &rows);
  EXPECT_EQ(sideways.value(), scrolled) << "the table scrolled as the keys left it";
}

}  // namespace
}  // namespace ardvex::ui

namespace ardvex::ui {
namespace {

using namespace testing;

// The connection panel the shown routing page holds.
ConnectionPanelView* shownConnectionPanel(QWidget& page) {
  for (QWidget* child : page.findChildren<QWidget*>())
    if (auto* panel = dynamic_cast<ConnectionPanelView*>(child); panel && panel->isVisible()) return panel;
  return nullptr;
}

// With more connections than the Receive and Transmit panels hold, the
// arrows scroll the row they select into sight, Tab leaves the panel
// scrolled where the keys left it, and Tab back brings the selected row
// into sight again.
TEST_F(ArdvexWindowTest, ARoutingPagesPanelKeepsTheSelectedRowInSight) {
  Computer computer;
  computer.enter();
  constexpr int kRows = 40;
  computer.home.write(manyStudios(kRows));
  Program program;
  program.launch();
  if (HasFatalFailure()) return;

  for (const QString& tab : {QStringLiteral("Receive"), QStringLiteral("Transmit")}) {
    SCOPED_TRACE(tab.toStdString());
    program.showPage(tab);
    ConnectionPanelView* panel = shownConnectionPanel(program.page<StreamMatrixView>());
    ASSERT_NE(panel, nullptr);
    QScrollBar& bar = *panel->scrollArea().verticalScrollBar();
    ASSERT_GT(bar.maximum(), 0) << "every row fits: nothing to scroll";
    QWidget& rows = *panel->scrollArea().widget();
    // The selected row's index, and whether it lies whole in what the
    // panel shows.
    const auto selected = [&program] {
      const auto& list = program.state().connections();
      for (size_t i = 0; i < list.size(); ++i)
        if (list[i].id == program.state().selectedConnectionID()) return static_cast<int>(i);
      return -1;
    };
    const auto selectedInSight = [&rows, &selected] {
      const QRect seen = rows.visibleRegion().boundingRect();
      const int top = selected() * static_cast<int>(ConnectionPanelRowsView::kRowHeight);
      return selected() >= 0 && seen.top() <= top &&
             seen.bottom() >= top + static_cast<int>(ConnectionPanelRowsView::kRowHeight) - 1;
    };

    ASSERT_EQ(tabUntil(rows, 60).back(), &rows) << "Tab never reaches the rows";
    // Down past the last row and Up past the first, the row in sight at
    // each press.
    for (const auto& [arrow, end] : {std::pair{Qt::Key_Down, kRows - 1}, std::pair{Qt::Key_Up, 0}}) {
      for (int i = 0; i < kRows + 2; ++i) {
        key(arrow);
        settle();
        SCOPED_TRACE("at row " + std::to_string(selected()));
        EXPECT_TRUE(selectedInSight()) << "shown from " << bar.value() << " px";
      }
      EXPECT_EQ(selected(), end);
    }
    // Down to the last row; Tab out leaves the panel where it is.
    for (int i = 0; i < kRows; ++i) {
      key(Qt::Key_Down);
      settle();
    }
    ASSERT_TRUE(selectedInSight());
    ASSERT_GT(bar.value(), 0);
    saveStep(program.window(), "window-keyboard-06-" + tab.toLower().toStdString() + "-panel");
    const int scrolled = bar.value();
    QWidget* after = tabOnce();
    EXPECT_NE(after, &rows);
    EXPECT_EQ(bar.value(), scrolled) << "the panel scrolled as the keys left it";
    // Scrolled away by the wheel, Shift+Tab back brings the row into sight.
    bar.setValue(0);
    settle();
    ASSERT_FALSE(selectedInSight());
    ASSERT_EQ(tabOnce(true), &rows);
    EXPECT_TRUE(selectedInSight()) << "shown from " << bar.value() << " px";
    // Off the rows again for the next page.
    tabOnce();
  }
  program.shell->terminateWithoutAsking();
  settle();
}

}  // namespace
}  // namespace ardvex::ui
