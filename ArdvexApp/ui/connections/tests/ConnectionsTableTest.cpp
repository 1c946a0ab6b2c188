// The table and its rows with a recording Config: edits, Tab and arrows,
// the header gestures, the lock, the open cells and the painting.

#include <cmath>
#include <functional>

#include <QClipboard>
#include <QHelpEvent>
#include <QScrollArea>
#include <QToolTip>
#include <gtest/gtest.h>

#include "ArdvexApp/ui/connections/tests/ConnectionsTableTestSupport.h"
#include "ArdvexApp/ui/controls/FocusDismissMonitor.h"
#include "ArdvexApp/ui/controls/ViewPalette.h"

namespace ardvex::ui {
namespace {

using C = ConnectionColumn;
using testing::makeRows;
using testing::RecordingTable;
using Events = std::vector<std::string>;

// While typing, the rows report a selection for each character and hold the text back. Return then
// sends the text before the commit, so an owner that stages the text has it in place when the
// commit arrives. The baseline is the row as it was before the edit.
TEST(ConnectionsTableTest, TypingStagesAndReturnReportsTextThenCommitWithBaseline) {
  RecordingTable t(makeRows(2));
  t.clickCell(1, C::name);
  ASSERT_EQ(t.rows().openCells().size(), 1u);
  t.events.clear();
  // Puts the caret at the end, so that the text becomes "Peer 1abc" wherever the click had placed
  // it.
  t.key(Qt::Key_End);
  t.type(QStringLiteral("abc"));
  EXPECT_EQ(t.events, (Events{"select 1", "select 1", "select 1"}));
  // Configs arriving mid-edit change neither the text nor the selection.
  t.config.rows.selectedConnectionID = t.config.rows.connections[0].id;
  t.install();
  // The Config names row 0 as selected, yet the row being edited stays the shown one.
  EXPECT_EQ(t.rows().visualSelectedConnectionID(), t.config.rows.connections[1].id);
  t.events.clear();
  t.key(Qt::Key_Return);
  EXPECT_EQ(t.events, (Events{"field 1 name Peer 1abc", "commit 1 baseline Peer 1"}));
  // A closed cell is deleted later, not on the spot. The deferred deletes are delivered here by
  // hand so that the list can be checked for being empty.
  QApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
  EXPECT_TRUE(t.rows().openCells().empty());
}

TEST(ConnectionsTableTest, CellLeftUntouchedReportsNoTextAndNoBaseline) {
  RecordingTable t(makeRows(1));
  t.clickCell(0, C::host);
  t.events.clear();
  t.key(Qt::Key_Return);
  // The commit is reported even though nothing was typed, but with no baseline and no text before
  // it.
  EXPECT_EQ(t.events, (Events{"commit 0 none"}));
}

// The application's focus dismissal (the shell installs it) sees every
// press before the rows do. A press that opens a cell, or gives the rows
// the keyboard, must not be taken for a click on empty space: the editor
// it opened would lose its focus on the next turn and typing go nowhere.
TEST(ConnectionsTableTest, TheFocusDismissalLeavesTheCellAPressOpened) {
  FocusDismissMonitor::shared().install();
  RecordingTable t(makeRows(2));
  for (C column : {C::name, C::host, C::port, C::password}) {
    SCOPED_TRACE(rawValue(column).toStdString());
    t.clickCell(1, column);
    // Lets a pending focus dismissal run. Without this turn of the event loop the check below
    // would pass before the dismissal had its chance to take the focus away.
    QApplication::processEvents();
    ASSERT_EQ(t.focusedName(), "1 " + rawValue(column).toStdString());
    t.events.clear();
    t.type(QStringLiteral("7"));
    t.key(Qt::Key_Return);
    ASSERT_FALSE(t.events.empty());
    // Compares only the last event, because the text reported before it depends on the column and
    // on where the click put the caret.
    EXPECT_EQ(t.events.back(), "commit 1 baseline Peer 1");
  }
  // A press on a drawn cell leaves the keyboard with the rows.
  t.click(t.rows().cellRect(0, C::status).center().toPoint());
  QApplication::processEvents();
  EXPECT_TRUE(t.rows().hasFocus());
  // A press on a switch is none of these: the open cell commits (as the
  // press moves the focus to the rows), and the switch flips.
  t.clickCell(0, C::name);
  t.events.clear();
  // The first argument is the top of the row in pixels, not its index, so one row height means row
  // 1.
  t.click(t.rows().toggleRect(ConnectionsTableRowsView::kRowHeight, C::encryption).center().toPoint());
  QApplication::processEvents();
  EXPECT_EQ(t.events, (Events{"commit 0 none", "select 1", "toggle 1 encryption on"}));
}

TEST(ConnectionsTableTest, EscapeEndsTheEditWithTheTextItBeganWith) {
  RecordingTable t(makeRows(1));
  t.clickCell(0, C::host);
  t.type(QStringLiteral("99"));
  t.events.clear();
  t.key(Qt::Key_Escape);
  // No field event appears: the typed "99" is dropped, and the commit carries no baseline, just as
  // for a cell left untouched.
  EXPECT_EQ(t.events, (Events{"select 0", "commit 0 none"}));
  // The closed cell may still await its deferred delete, so either no cell or one without focus is
  // accepted.
  EXPECT_TRUE(t.rows().openCells().empty() || !t.rows().openCells()[0]->isFocused());
  // The next edit starts from the stored text, not the abandoned one.
  t.clickCell(0, C::host);
  ASSERT_EQ(t.rows().openCells().size(), 1u);
  EXPECT_EQ(t.rows().openCells()[0]->field().text(), QStringLiteral("10.0.0.1"));
}

TEST(ConnectionsTableTest, F2AndTypingOpenTheSelectedRowsCell) {
  RecordingTable t(makeRows(2));
  const auto selectRow = [&t](int row) {
    // The status cell is drawn and has no editor, so a click there selects the row and gives the
    // rows the keyboard without opening anything.
    t.click(t.rows().cellRect(row * ConnectionsTableRowsView::kRowHeight, C::status).center().toPoint());
    // A failed assertion here leaves just the lambda; the test that called it goes on.
    ASSERT_TRUE(t.rows().hasFocus());
  };
  struct Case {
    const char* what;
    std::function<void()> press;
    const char* expected;
  };
  // Nothing edited yet: the first text column shown; F2 keeps the text,
  // typing replaces it.
  const Case cases[] = {
      {"F2", [&t] { QTest::keyClick(&t.rows(), Qt::Key_F2); }, "field 1 name Peer 1x"},
      {"typing", [&t] { QTest::keyClicks(&t.rows(), QStringLiteral("Q")); }, "field 1 name Qx"},
  };
  // The recording Config does not write edits back, so the second case starts from "Peer 1" again
  // and not from the "Peer 1x" of the first. F2 then x gives "Peer 1x"; typing Q then x gives
  // "Qx".
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    selectRow(1);
    c.press();
    ASSERT_EQ(t.focusedName(), "1 name");
    t.type(QStringLiteral("x"));
    t.events.clear();
    t.key(Qt::Key_Return);
    EXPECT_EQ(t.events, (Events{c.expected, "commit 1 baseline Peer 1"}));
  }
  // The column last edited is the one the keys open next.
  t.clickCell(0, C::port);
  t.key(Qt::Key_Return);
  // The click on the status cell selects the row but does not count as editing a column, so port
  // is still remembered.
  selectRow(1);
  QTest::keyClick(&t.rows(), Qt::Key_F2);
  EXPECT_EQ(t.focusedName(), "1 port");
  t.key(Qt::Key_Return);
  // Keys with Ctrl, and keys with nothing selected, open nothing.
  selectRow(0);
  QTest::keyClick(&t.rows(), Qt::Key_A, Qt::ControlModifier);
  EXPECT_EQ(t.focusedName(), "none");
}

TEST(ConnectionsTableTest, KeysThatWouldEditALockedTableAreRefused) {
  RecordingTable t(makeRows(1));
  t.config.rows.isLocked = true;
  t.install();
  // A locked row can still be selected, which gives both keys below a row they could edit. Each of
  // them must be refused, and reported as refused, separately.
  t.click(t.rows().cellRect(0, C::status).center().toPoint());
  t.events.clear();
  QTest::keyClick(&t.rows(), Qt::Key_F2);
  QTest::keyClicks(&t.rows(), QStringLiteral("a"));
  EXPECT_EQ(t.events, (Events{"refused", "refused"}));
  EXPECT_TRUE(t.rows().openCells().empty());
}

TEST(ConnectionsTableTest, TabCommitsTheLeftCellWithItsOwnBaseline) {
  RecordingTable t(makeRows(2));
  t.clickCellEnd(0, C::host);
  t.type(QStringLiteral("9"));
  t.events.clear();
  t.key(Qt::Key_Tab);
  // The left cell reports its own edit's baseline: a live row's typed host
  // is applied, not compared with itself.
  EXPECT_EQ(t.events, (Events{"select 0", "field 0 host 10.0.0.19", "commit 0 baseline Peer 0", "select 0"}));
  EXPECT_EQ(t.focusedName(), "0 port");
}

// Tab visits only the text columns, in the order displayed, and skips switches, bit rate and
// figures. With the default order that is name, host, port, password, then name of the next row.
// Beyond the first or last cell no cell has the focus.
TEST(ConnectionsTableTest, TabSequenceTable) {
  struct Case {
    const char* what;
    ColumnOrder order;
    int row;
    C from;
    int key;
    std::string expected;
  };
  ColumnOrder passwordFirst = defaultColumnOrder();
  // Erased before it is inserted at the front, so the order still holds each column once.
  std::erase(passwordFirst, C::password);
  passwordFirst.insert(passwordFirst.begin(), C::password);
  const Case cases[] = {
      {"name to host", defaultColumnOrder(), 0, C::name, Qt::Key_Tab, "0 host"},
      {"port to password", defaultColumnOrder(), 0, C::port, Qt::Key_Tab, "0 password"},
      {"wraps to next row", defaultColumnOrder(), 0, C::password, Qt::Key_Tab, "1 name"},
      {"back to previous row", defaultColumnOrder(), 1, C::name, Qt::Key_Backtab, "0 password"},
      {"last cell leaves", defaultColumnOrder(), 1, C::password, Qt::Key_Tab, "none"},
      {"first cell leaves", defaultColumnOrder(), 0, C::name, Qt::Key_Backtab, "none"},
      {"dragged order", passwordFirst, 0, C::password, Qt::Key_Tab, "0 name"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    RecordingTable t(makeRows(2));
    t.config.columnOrder = c.order;
    t.install();
    t.clickCell(c.row, c.from);
    // Shift+Tab reaches a widget as Key_Backtab with the Shift modifier, so the test sends both.
    t.key(c.key, c.key == Qt::Key_Backtab ? Qt::ShiftModifier : Qt::NoModifier);
    EXPECT_EQ(t.focusedName(), c.expected);
    QApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    // After the deferred deletes at most the cell just entered is left; the one Tab came from must
    // be gone.
    EXPECT_LE(t.rows().openCells().size(), 1u);
  }
}

// Down in the port cell of row 1 first closes the edit, untouched and so without a baseline, then
// selects row 2. The keyboard passes to the rows, which is why the Up that follows is handled
// there. It goes from 2 to 1 although the Config was not updated, so the rows move from the
// selection they show.
TEST(ConnectionsTableTest, ArrowsInACellCommitAndMoveFromTheEditedRow) {
  RecordingTable t(makeRows(3));
  t.clickCell(1, C::port);
  t.events.clear();
  t.key(Qt::Key_Down);
  EXPECT_EQ(t.events, (Events{"commit 1 none", "select 2"}));
  EXPECT_EQ(QApplication::focusWidget(), &t.rows());
  t.events.clear();
  t.key(Qt::Key_Up);
  EXPECT_EQ(t.events, (Events{"select 1"}));
}

// With no selection Down begins at the first row and Up at the last, index 2 of three. At either
// end the selection stays put but is reported again.
TEST(ConnectionsTableTest, RowArrowsClampAndRepeatTheSelection) {
  struct Case {
    std::optional<int> selected;
    int key;
    std::string expected;
  };
  const Case cases[] = {{std::nullopt, Qt::Key_Down, "select 0"},
                        {std::nullopt, Qt::Key_Up, "select 2"},
                        {2, Qt::Key_Down, "select 2"},
                        {0, Qt::Key_Up, "select 0"},
                        {1, Qt::Key_Down, "select 2"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.expected);
    RecordingTable t(makeRows(3));
    if (c.selected) t.config.rows.selectedConnectionID = t.config.rows.connections[size_t(*c.selected)].id;
    t.install();
    // The focus is set directly, since a click would select a row and spoil the case without a
    // selection.
    t.rows().setFocus();
    t.events.clear();
    QTest::keyClick(&t.rows(), static_cast<Qt::Key>(c.key));
    EXPECT_EQ(t.events, (Events{c.expected}));
  }
}

TEST(ConnectionsTableTest, RemovedRowTakesItsEditAlongAndReturnsClean) {
  RecordingTable t(makeRows(2));
  // A copy taken before the edit, so that the row can come back later with the same id and its old
  // text.
  const app::ArdvexConnection removed = t.config.rows.connections[1];
  t.clickCell(1, C::host);
  t.type(QStringLiteral("77"));
  t.config.rows.connections.pop_back();
  t.install();
  // The cell may be waiting for its deferred delete, so a hidden one is accepted as closed.
  EXPECT_TRUE(t.rows().openCells().empty() || !t.rows().openCells()[0]->isVisible());
  t.events.clear();
  t.config.rows.connections.push_back(removed);  // an import keeps ids
  t.install();
  // Two rows of 24 end at 48, so 200 is well below them. This click and the next would end an edit
  // still open, and a "77" kept under the returned id would then show up as a field event.
  t.click(QPoint(5, 200));  // a click below the rows
  t.clickCell(0, C::tx);
  for (const std::string& e : t.events) EXPECT_EQ(e.find("field"), std::string::npos) << e;
  // Painting the returned row must work as well; the picture itself is not compared.
  QImage image = t.rows().grab().toImage();
  (void)image;
  EXPECT_FALSE(t.rows().focusedFieldKey());
}

// The switch shows the clicked state at once, ahead of the owner's answer, and the next Config
// decides what stays.
TEST(ConnectionsTableTest, SwitchSelectsThenReportsAndSnapsBackWhenRefused) {
  RecordingTable t(makeRows(2));
  const QRectF r = t.rows().toggleRect(24, C::encryption);
  t.click(r.center().toPoint());
  EXPECT_EQ(t.events, (Events{"select 1", "toggle 1 encryption on"}));
  // The owner kept the row as it was: the next Config shows it off again.
  const QImage clicked = t.rows().grab(r.toAlignedRect()).toImage();
  t.install();
  const QImage after = t.rows().grab(r.toAlignedRect()).toImage();
  EXPECT_NE(clicked, after);
  // Sets the value outright to prove that the picture taken above was that of a switch that is
  // off.
  t.config.rows.connections[1].encryption = false;
  t.install();
  EXPECT_EQ(t.rows().grab(r.toAlignedRect()).toImage(), after);
}

// Neither the press on a text cell nor the one on a switch gets further than the selection: no
// cell opens and no toggle is reported.
TEST(ConnectionsTableTest, LockedRowsSelectButChangeNothing) {
  RecordingTable t(makeRows(2));
  t.config.rows.isLocked = true;
  t.install();
  t.clickCell(1, C::name);
  t.click(t.rows().toggleRect(0, C::enabled).center().toPoint());
  EXPECT_EQ(t.events, (Events{"select 1", "select 0"}));
  EXPECT_TRUE(t.rows().openCells().empty());
}

// The lock does not discard what was typed: the Config that brings it ends the edit in the same
// way as Return, with the text first and then the commit.
TEST(ConnectionsTableTest, LockMidEditCommitsAndClosesTheCell) {
  RecordingTable t(makeRows(1));
  t.clickCellEnd(0, C::name);
  t.type(QStringLiteral("x"));
  t.events.clear();
  t.config.rows.isLocked = true;
  t.install();
  EXPECT_EQ(t.events, (Events{"field 0 name Peer 0x", "commit 0 baseline Peer 0"}));
}

// Cells at rest are painted and not built as widgets, so 64 rows must cost no more children than
// one. A widget kept for each row would make the counts differ.
TEST(ConnectionsTableTest, NoCellAtRestAndTheSameChildrenForAnyRowCount) {
  std::vector<size_t> childCounts;
  for (int count : {1, 8, 64}) {
    RecordingTable t(makeRows(count));
    EXPECT_TRUE(t.rows().openCells().empty());
    childCounts.push_back(t.rows().findChildren<QWidget*>().size());
  }
  EXPECT_EQ(childCounts[0], childCounts[1]);
  EXPECT_EQ(childCounts[1], childCounts[2]);
}

TEST(ConnectionsTableTest, ResizeFloorsAtFitAndReportsEveryStep) {
  RecordingTable t(makeRows(2));
  const double nameRight = t.table->effectiveWidth(C::name);
  // The name column comes first, so its width is also the place of its divider. Cutting off the
  // fraction still lands within the 8 px grab area. The y of 14 is half the least header height.
  const QPoint start(static_cast<int>(nameRight), 14);
  QTest::mousePress(t.table, Qt::LeftButton, Qt::NoModifier, start);
  for (int step = 1; step <= 50; ++step) {
    // Odd steps go far to the left, onto the floor, and even steps to the right by 3 px a step, so
    // each move changes the width and yields a report of its own. The first report is therefore
    // the fit and the last, from step 50, is 150 wider than the start.
    QTest::mouseMove(t.table, start + QPoint(step % 2 ? -400 : 3 * step, 0));
    if (step % 10 == 0) t.install();  // live figures keep arriving; the drag goes on
  }
  QTest::mouseRelease(t.table, Qt::LeftButton, Qt::NoModifier, start + QPoint(150, 0));
  // The release is at the place of the last move, so it adds no report to the fifty.
  ASSERT_EQ(t.widthReports.size(), 50u);
  for (const ColumnWidths& report : t.widthReports) {
    ASSERT_EQ(report.count(QStringLiteral("name")), 1u);
    EXPECT_GE(report.at(QStringLiteral("name")), headerFitWidth(C::name));
    // A dragged width is whole, whatever fraction the base it started from had.
    EXPECT_EQ(report.at(QStringLiteral("name")), std::round(report.at(QStringLiteral("name"))));
  }
  EXPECT_EQ(t.widthReports.front().at(QStringLiteral("name")), headerFitWidth(C::name));
  EXPECT_EQ(t.widthReports.back().at(QStringLiteral("name")), std::round(nameRight + 150));
}

TEST(ConnectionsTableTest, HeaderPressWithinThresholdChangesNothing) {
  RecordingTable t(makeRows(1));
  const QPoint start(40, 14);
  QTest::mousePress(t.table, Qt::LeftButton, Qt::NoModifier, start);
  // Exactly 4 px sideways is still within the threshold, and the 20 px down do not count, because
  // only sideways movement starts a reorder.
  QTest::mouseMove(t.table, start + QPoint(4, 20));
  QTest::mouseRelease(t.table, Qt::LeftButton, Qt::NoModifier, start + QPoint(4, 20));
  EXPECT_TRUE(t.orderReports.empty());
  EXPECT_TRUE(t.widthReports.empty());
}

// The pointer stops 2 px before the right edge of the third column, past its midpoint and short of
// the next one's, which makes slot 3. Taking the column out of place 0 moves the others one to the
// left, so it lands at index 2. The table shows the new order without waiting for a new Config.
TEST(ConnectionsTableTest, DragFirstColumnToSlotThree) {
  RecordingTable t(makeRows(1));
  const ColumnOrder before = t.table->displayedOrder();
  const QPoint start(40, 14);
  double slot3 = 0;
  for (int i = 0; i < 3; ++i) slot3 += t.table->effectiveWidth(before[size_t(i)]);
  QTest::mousePress(t.table, Qt::LeftButton, Qt::NoModifier, start);
  QTest::mouseMove(t.table, QPoint(static_cast<int>(slot3) - 2, 14));
  EXPECT_EQ(t.table->dragMode().dropIndex, 3);
  QTest::mouseRelease(t.table, Qt::LeftButton, Qt::NoModifier, QPoint(static_cast<int>(slot3) - 2, 14));
  ASSERT_EQ(t.orderReports.size(), 1u);
  EXPECT_EQ(t.orderReports[0][2], before[0]);
  EXPECT_EQ(t.table->displayedOrder(), t.orderReports[0]);
}

TEST(ConnectionsTableTest, DropSlotAndReorderTables) {
  RecordingTable t(makeRows(1));
  const ColumnOrder order = t.table->displayedOrder();
  const double first = t.table->effectiveWidth(order[0]);
  EXPECT_EQ(t.table->dropIndexAt(first / 2 - 1), 0);
  EXPECT_EQ(t.table->dropIndexAt(first / 2), 1);  // exactly on a midpoint: after it
  EXPECT_EQ(t.table->dropIndexAt(100000), 15);
  struct Case {
    int from, drop, landsAt;
  };
  // A slot right of the column counts that column too, so one is subtracted: 0 into 3 lands at 2,
  // and 3 into 15 at 14. A move to the left needs no correction, as 5 into 0 shows. For the column
  // at 4, slots 4 and 5 both mean staying where it is.
  for (const Case& c : {Case{0, 3, 2}, Case{5, 0, 0}, Case{4, 4, 4}, Case{4, 5, 4}, Case{3, 15, 14}}) {
    // Packs both numbers into one label, so 315 stands for from 3 into slot 15.
    SCOPED_TRACE(c.from * 100 + c.drop);
    const ColumnOrder result = ConnectionsTableView::reordered(order, c.from, c.drop);
    EXPECT_EQ(result[size_t(c.landsAt)], order[size_t(c.from)]);
  }
}

// Ten rows of 24 are 240 high. A visible height of 239.5 plus the half point reaches 240 and needs
// no scroller, while 239.4 falls short by a tenth.
TEST(ConnectionsTableTest, VerticalScrollerThreshold) {
  EXPECT_TRUE(ConnectionsTableView::needsVerticalScroller(239.4, 10));
  EXPECT_FALSE(ConnectionsTableView::needsVerticalScroller(239.5, 10));
  EXPECT_FALSE(ConnectionsTableView::needsVerticalScroller(0, 0));
}

TEST(ConnectionsTableTest, TooltipTable) {
  auto rows = makeRows(2);
  rows[0].configIssue = "Host looks wrong";
  rows[0].status = app::ArdvexConnectionStatus::warning;
  rows[0].statusReason = "<img src=x><b>b</b>";
  // With no issue set on row 0, its status tooltip comes from the status reason.
  rows[0].configIssue.reset();
  rows[1].configIssue = "<b>Needs a host</b>";
  RecordingTable t(rows);
  auto& v = t.rows();
  const QRectF host1 = v.cellRect(24, C::host);
  struct Case {
    const char* what;
    QPointF at;
    QString expected;
  };
  // A problem with the row shows beside the field, 2 px in from the cell's edge, while inside the
  // field its own help text appears. Below the rows a point still belongs to a column and gets the
  // tooltip of that header; right of the last column there is none.
  const Case cases[] = {
      {"status", v.cellRect(0, C::status).center(), QStringLiteral("<img src=x><b>b</b>")},
      {"beside the host field", QPointF(host1.left() + 2, host1.center().y()), QStringLiteral("<b>Needs a host</b>")},
      {"inside the host field", host1.center(), QString()},  // the cell's own tooltip, checked below
      {"below the rows", QPointF(v.cellRect(0, C::tx).center().x(), 300), columnHeaderTooltip(C::tx)},
      {"right of every column", QPointF(100000, 300), QString()},
      {"figure cell", v.cellRect(0, C::jitter).center(), columnHeaderTooltip(C::jitter)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // An empty expectation is used by two cases, so the name has to tell the one that is checked
    // by its opening words from the one that really expects no text.
    if (c.expected.isEmpty() && std::string(c.what) == "inside the host field")
      EXPECT_TRUE(v.toolTipText(c.at).startsWith(QStringLiteral("Type the IP address")));
    else
      EXPECT_EQ(v.toolTipText(c.at), c.expected);
  }
  // Peer-written text is shown literally, never as markup.
  QHelpEvent help(QEvent::ToolTip, v.cellRect(0, C::status).center().toPoint(),
                  v.mapToGlobal(v.cellRect(0, C::status).center().toPoint()));
  // Goes through the widget's own event handling, where the text is escaped; toolTipText() returns
  // it raw, as the table above shows.
  QApplication::sendEvent(&v, &help);
  EXPECT_EQ(QToolTip::text(), Qt::convertFromPlainText(QStringLiteral("<img src=x><b>b</b>"), Qt::WhiteSpaceNormal));
  EXPECT_TRUE(QToolTip::text().contains(QStringLiteral("&lt;img")));
  QToolTip::hideText();
}

// Without the services name matching needs, the UDP Match header and
// switches say so and promise no match; with them, they tell what it does.
TEST(ConnectionsTableTest, UdpMatchTooltipsFollowWhatTheComputerHas) {
  RecordingTable t(makeRows(1));
  // The cell's position is in the coordinates of the rows and the header's in those of the view,
  // so the horizontal scroll offset is taken off.
  const QPointF header(t.rows().cellRect(0, C::udpMatch).center().x() - t.table->horizontalOffset(), 14);
  const QPointF toggle = t.rows().toggleRect(0, C::udpMatch).center();
  // The empty string comes first and stands for a computer that has everything; the second run
  // sets a reason, which must then follow the notice word for word.
  for (const QString& missing : {QString(), QStringLiteral("UDP Match server not configured")}) {
    SCOPED_TRACE(missing.toStdString());
    t.config.rows.udpMatchUnavailable = missing;
    t.install();
    const QString onToggle = t.rows().toolTipText(toggle);
    const QString onHeader = t.table->headerToolTip(header.x());
    if (missing.isEmpty()) {
      EXPECT_TRUE(onToggle.contains(QStringLiteral("through the Ardvex server"))) << onToggle.toStdString();
      EXPECT_EQ(onHeader, columnHeaderTooltip(C::udpMatch));
    } else {
      for (const QString& shown : {onToggle, onHeader}) {
        EXPECT_TRUE(shown.startsWith(QStringLiteral("Matching by name is not available on this computer: ") + missing))
            << shown.toStdString();
        EXPECT_FALSE(shown.contains(QStringLiteral("through the Ardvex server")));
        EXPECT_TRUE(shown.contains(QStringLiteral("services.json")));
      }
    }
  }
}

// Returns a picture of the whole window, so that two passwords can be compared by everything they
// make visible.
QImage pageWithPassword(const std::string& password, bool open) {
  auto rows = makeRows(2);
  rows[1].password = password;
  RecordingTable t(rows);
  if (open) {
    t.clickCell(1, C::password);
    // The caret goes to the same place for every password and its blinking is turned off below.
    // Otherwise two pictures could differ by the caret alone.
    if (auto cells = t.rows().openCells(); !cells.empty()) cells[0]->field().setCursorPosition(0);
    QApplication::setCursorFlashTime(0);
  }
  return t.window->grab().toImage();
}

// At rest 1 and 40 characters must look the same, so the mask does not give the length away. The
// open cells compare two passwords of equal length, so that line covers the characters and not
// their number.
TEST(ConnectionsTableTest, PasswordsOfAnyLengthPaintAlike) {
  EXPECT_EQ(pageWithPassword("a", false), pageWithPassword(std::string(40, 'k'), false));
  EXPECT_NE(pageWithPassword("", false), pageWithPassword("a", false));  // the placeholder differs from the mask
  EXPECT_EQ(pageWithPassword("abcdefgh", true), pageWithPassword("zyxwvuts", true));
}

TEST(ConnectionsTableTest, SecretCellCopiesAndCutsNothing) {
  auto rows = makeRows(1);
  rows[0].password = "hunter22";
  RecordingTable t(rows);
  // Known text is put on the clipboard first, so that any copy or cut would show as a change.
  QApplication::clipboard()->setText(QStringLiteral("untouched"));
  t.clickCell(0, C::password);
  // Selects the whole text, since without a selection copy and cut would have nothing to take and
  // the test would prove nothing.
  t.key(Qt::Key_A, Qt::ControlModifier);
  t.key(Qt::Key_C, Qt::ControlModifier);
  t.key(Qt::Key_X, Qt::ControlModifier);
  EXPECT_EQ(QApplication::clipboard()->text(), QStringLiteral("untouched"));
}

TEST(ConnectionsTableTest, PaintedStripesWashAndDots) {
  auto rows = makeRows(3);
  rows[0].status = app::ArdvexConnectionStatus::subscribed;
  rows[1].status = app::ArdvexConnectionStatus::disconnected;
  rows[2].status = app::ArdvexConnectionStatus::subscribed;
  // Row 2 has the same status as row 0 but also an issue, and its dot must turn amber: the issue
  // outweighs the status.
  rows[2].configIssue = "issue";
  RecordingTable t(rows, QSize(1420, 268));
  t.config.rows.selectedConnectionID = rows[1].id;
  t.install();
  const QImage image = t.rows().grab().toImage();
  const auto at = [&](int row, C column) {
    // The centre of the status cell lies inside the dot, so one pixel is enough to read its
    // colour.
    return image.pixelColor(t.rows().cellRect(row * 24, column).center().toPoint()).rgb();
  };
  EXPECT_EQ(at(0, C::status), ViewPalette::statusGreen().rgb());
  EXPECT_EQ(at(1, C::status), QColor::fromRgbF(0.867f, 0.361f, 0.361f).rgb());
  EXPECT_EQ(at(2, C::status), ViewPalette::statusAmber().rgb());
  // Filler rows continue the stripes below the last connection.
  const QPoint filler4(3, 4 * 24 + 12), filler5(3, 5 * 24 + 12);
  EXPECT_NE(image.pixelColor(filler4), image.pixelColor(filler5));
  // The selected row carries the wash over its odd stripe.
  const QPoint plain3(3, 3 * 24 + 12), selected1(3, 24 + 12);
  // Rows 1 and 3 are both odd and share a stripe colour, so a difference between them can come
  // only from the wash.
  EXPECT_NE(image.pixelColor(selected1), image.pixelColor(plain3));
}

// A figure needs both a live status and an enabled row. 1.23456 prints as "1.235" while
// subscribed; an unknown status or a switched-off row leaves the cell empty, although the number
// is still there.
TEST(ConnectionsTableTest, FiguresShowOnlyOnLiveRows) {
  app::ArdvexConnection row;
  row.txMbps = 1.23456;
  row.status = app::ArdvexConnectionStatus::subscribed;
  EXPECT_EQ(ConnectionsTableRowsView::metricText(row, row.txMbps, "%.3f"), "1.235");
  row.status = app::ArdvexConnectionStatus::unknown;
  EXPECT_EQ(ConnectionsTableRowsView::metricText(row, row.txMbps, "%.3f"), "");
  row.status = app::ArdvexConnectionStatus::subscribed;
  row.enabled = false;
  EXPECT_EQ(ConnectionsTableRowsView::metricText(row, row.txMbps, "%.3f"), "");
}

}  // namespace
}  // namespace ardvex::ui

namespace ardvex::ui {
namespace {

// Records the regions the rows widget paints.
class PaintRecorder : public QObject {
 public:
  std::vector<QRect> rects;

 protected:
  bool eventFilter(QObject*, QEvent* event) override {
    if (event->type() == QEvent::Paint) rects.push_back(static_cast<QPaintEvent*>(event)->rect());
    // Returning false passes the event on, so the widget still paints while it is being watched.
    return false;
  }
};

TEST(ConnectionsTableRepaintTest, AnEqualConfigPaintsNothingAndFiguresRepaintTheirRow) {
  auto rows = makeRows(8);
  // Figures show only on live rows, so without this status the changed figure below would have
  // nothing to repaint.
  for (auto& r : rows) r.status = app::ArdvexConnectionStatus::subscribed;
  RecordingTable t(rows);
  // Lets the first paints finish before the recorder listens, or they would be counted against the
  // equal Config.
  QApplication::processEvents();
  PaintRecorder recorder;
  t.rows().installEventFilter(&recorder);
  t.install();
  QApplication::processEvents();
  EXPECT_TRUE(recorder.rects.empty());
  t.config.rows.connections[3].txMbps = 2.5;
  t.install();
  QApplication::processEvents();
  // Needed because the loop below would pass without checking anything if no paint had come.
  ASSERT_FALSE(recorder.rects.empty());
  for (const QRect& r : recorder.rects) {
    // Row 3 covers y 72 to 95. The bound of 96 leaves one pixel to spare at the lower edge.
    EXPECT_GE(r.top(), 3 * 24);
    EXPECT_LE(r.bottom(), 4 * 24);
  }
  t.rows().removeEventFilter(&recorder);
}

}  // namespace
}  // namespace ardvex::ui

#include "ArdvexApp/ui/controls/ArdvexPopupControl.h"

namespace ardvex::ui {
namespace {

// The bit rate cell is drawn, and the popup control exists only after a click on an enabled one.
// Row 1 sends PCM, for which no encoder rate can be chosen.
TEST(ConnectionsTableChooserTest, BitRateClickOpensTheListAtTheCellAndReportsThePick) {
  auto rows = makeRows(2);
  rows[1].transmitMode = app::TransmitStreamMode::pcm16;
  RecordingTable t(rows);
  std::vector<std::string> rates;
  t.config.rows.onEncoderBitRateChange = [&](const app::Uuid&, app::EncoderBitRate rate) {
    rates.emplace_back(app::rawValue(rate));
  };
  t.table->setConfig(t.config);
  // A PCM row's face is disabled: a click only selects.
  t.click(t.rows().popupRect(24, C::encoderBitRate).center().toPoint());
  EXPECT_EQ(t.rows().findChild<ArdvexPopupControl*>(), nullptr);
  t.click(t.rows().popupRect(0, C::encoderBitRate).center().toPoint());
  auto* chooser = t.rows().findChild<ArdvexPopupControl*>();
  ASSERT_NE(chooser, nullptr);
  // The control must lie exactly over the drawn face, so that nothing seems to move when it takes
  // its place.
  EXPECT_EQ(chooser->geometry(), t.rows().popupRect(0, C::encoderBitRate).toAlignedRect());
  EXPECT_NE(chooser->popupWindow(), nullptr);  // 16 choices: the scrolling list
  // Picks as the list would, by value: 3 is the 128 kbps option and has to reach the owner as that
  // rate.
  chooser->onSelect(3);
  EXPECT_EQ(rates, (std::vector<std::string>{std::string(app::rawValue(app::EncoderBitRate::kbps128))}));
  chooser->closeScrollingMenu();
}

}  // namespace
}  // namespace ardvex::ui

namespace ardvex::ui {
namespace {

// A Config without a selection does not clear the row shown, while one that names another row
// moves it. Once the shown row has left the list there is nothing to keep, and the Config decides
// alone.
TEST(ConnectionsTableSelectionTest, AConfigWithoutSelectionKeepsTheShownRow) {
  RecordingTable t(makeRows(3));
  // A reference to the list inside the Config and not a copy, so it follows the erase below.
  const auto& rows = t.config.rows.connections;
  t.click(t.rows().cellRect(24, C::status).center().toPoint());
  EXPECT_EQ(t.rows().visualSelectedConnectionID(), rows[1].id);
  t.config.rows.selectedConnectionID.reset();
  t.install();
  EXPECT_EQ(t.rows().visualSelectedConnectionID(), rows[1].id);
  t.config.rows.selectedConnectionID = rows[2].id;
  t.install();
  EXPECT_EQ(t.rows().visualSelectedConnectionID(), rows[2].id);
  // The shown row gone: the Config's selection, even none.
  t.config.rows.connections.erase(t.config.rows.connections.begin() + 2);
  t.config.rows.selectedConnectionID.reset();
  t.install();
  EXPECT_FALSE(t.rows().visualSelectedConnectionID());
}

}  // namespace
}  // namespace ardvex::ui
