/*
 * Works the transmit panel with clicks and key presses and checks the order of its reports, the
 * titles on its popups, its repaints and the records it keeps per row. A test sets log.rows and
 * selected, calls apply() to send them as a Config, acts on a row and compares log.calls. A
 * further apply() with the same fields stands for an owner that kept its old values. The lock
 * tests add isLocked to what config() gives and send that themselves.
 */
#include "ArdvexApp/ui/panels/TransmitConnectionsPanelView.h"

#include <QAction>
#include <QHelpEvent>
#include <QMenu>
#include <QScrollArea>
#include <QToolTip>
#include <gtest/gtest.h>

#include "ArdvexApp/ui/controls/ArdvexPopupControl.h"
#include "ArdvexApp/ui/panels/tests/PanelsTestSupport.h"

namespace ardvex::ui {
namespace {

using app::TransmitStreamMode;
using testing::CallLog;

// A panel in a window whose Config callbacks record into `log`, as an owner
// that never applies what it hears (each test sends the next Config).
class TransmitPanelTest : public ::testing::Test {
 protected:
  void SetUp() override {
    panel = new TransmitConnectionsPanelView;
    host = testing::hostFor(panel, QRect(10, 10, 460, 300));
    log.rows = testing::rows(3);
  }
  TransmitConnectionsPanelView::Config config() {
    TransmitConnectionsPanelView::Config c;
    c.connections = log.rows;
    c.selectedConnectionID = selected;
    c.onSelect = [this](app::Uuid id) { log.add("select", id); };
    c.onTransmitChange = [this](app::Uuid id, bool on) { log.add("transmit", id, on ? "on" : "off"); };
    c.onModeChange = [this](app::Uuid id, TransmitStreamMode m) { log.add("mode", id, std::string(app::rawValue(m))); };
    c.onLatencyChange = [this](app::Uuid id, double ms) { log.add("latency", id, QString::number(ms).toStdString()); };
    c.onClearMatrixHover = [this] { ++hoverClears; };
    return c;
  }
  void apply() {
    panel->setConfig(config());
    testing::settle();
  }
  TransmitConnectionsRowsView& rows() { return panel->rows(); }
  QPoint centreOf(int row, int control) { return rows().controlFrame(row, control, rows().width()).center().toPoint(); }
  // Picks `value` in the menu the press on the popup opened.
  void pick(int row, int control, double value) {
    QTest::mouseClick(&rows(), Qt::LeftButton, {}, centreOf(row, control));
    QMenu& menu = rows().chooser().menu();
    // Each action carries its choice's number as data; a number that no action has triggers
    // nothing.
    for (QAction* action : menu.actions()) {
      if (action->data().toDouble() == value) action->trigger();
    }
    // trigger() does not close the menu, so it is hidden here to leave the next press a closed
    // one.
    menu.hide();
  }
  QString faceTitle(int row, int control) {
    return rows().controlsOf(log.rows[static_cast<size_t>(row)].id)->at(static_cast<size_t>(control)).title;
  }

  TransmitConnectionsPanelView* panel = nullptr;
  std::unique_ptr<QWidget> host;
  CallLog log;
  std::optional<app::Uuid> selected;
  int hoverClears = 0;
};

TEST_F(TransmitPanelTest, ChangesOnAnUnselectedRowSelectItFirst) {
  selected = log.rows[0].id;
  log.rows[1].transmitLatencyMs = 5;
  apply();
  // Row 0 stays selected throughout, because no Config follows a report. Row 1 is therefore asked
  // for before each of its two changes, and row 0 not at all.
  pick(1, TransmitConnectionsRowsView::modePopup, 1);
  pick(0, TransmitConnectionsRowsView::modePopup, 3);
  pick(1, TransmitConnectionsRowsView::latencyPopup, 20);
  QTest::mouseClick(&rows(), Qt::LeftButton, {}, centreOf(2, TransmitConnectionsRowsView::transmitToggle));
  // Picking what the popup already shows reports nothing, even unselected.
  pick(2, TransmitConnectionsRowsView::latencyPopup, 10);
  const std::vector<std::string> expected = {"select 1",     "mode 1 Voice", "mode 0 PCM 24", "select 1",
                                             "latency 1 20", "select 2",     "transmit 2 off"};
  EXPECT_EQ(log.calls, expected);
  // The panel shows the owner's answer, not the pick: Voice with 5 ms stays
  // 5 ms until a Config says otherwise.
  EXPECT_EQ(faceTitle(1, TransmitConnectionsRowsView::modePopup), QStringLiteral("Voice"));
  // Until here row 1 shows the picked Voice. This Config still holds audio and 5 ms, so both picks
  // are undone.
  apply();
  EXPECT_EQ(faceTitle(1, TransmitConnectionsRowsView::modePopup), QStringLiteral("Audio"));
  EXPECT_EQ(faceTitle(1, TransmitConnectionsRowsView::latencyPopup), QStringLiteral("5 ms"));
}

TEST_F(TransmitPanelTest, FaceTitlesForOddValues) {
  log.rows[0].transmitMode = TransmitStreamMode::pcmFloat32;
  // 7 is none of 2.5, 5, 10 and 20; the popup then shows the first choice, not the nearest.
  log.rows[1].transmitLatencyMs = 7;
  apply();
  EXPECT_EQ(faceTitle(0, TransmitConnectionsRowsView::modePopup), QStringLiteral("PCM Float32"));
  EXPECT_EQ(faceTitle(1, TransmitConnectionsRowsView::latencyPopup), QStringLiteral("2.5 ms"));
}

TEST_F(TransmitPanelTest, FloatRowShowsItsModeAndReportsAPickOfAudio) {
  log.rows[0].transmitMode = TransmitStreamMode::pcmFloat32;
  selected = log.rows[0].id;
  apply();
  pick(0, TransmitConnectionsRowsView::modePopup, 0);
  EXPECT_EQ(log.calls, std::vector<std::string>{"mode 0 Audio"});
}

TEST_F(TransmitPanelTest, SwitchShowsTheClickAndTheNextConfigRestoresIt) {
  selected = log.rows[0].id;
  apply();
  const auto isOn = [this] { return rows().controlsOf(log.rows[0].id)->at(0).isOn; };
  QTest::mouseClick(&rows(), Qt::LeftButton, {}, centreOf(0, TransmitConnectionsRowsView::transmitToggle));
  EXPECT_FALSE(isOn());
  // This Config has the same values as the first one, yet it has to be applied, or the switch
  // would go on showing the click.
  apply();  // the owner refused: still transmitting
  EXPECT_TRUE(isOn());
  EXPECT_EQ(log.calls, std::vector<std::string>{"transmit 0 off"});
}

TEST_F(TransmitPanelTest, TrafficOnlyConfigsPaintNothingOtherChangesDo) {
  apply();
  testing::PaintCounter rowPaints(rows());
  testing::PaintCounter panelPaints(*panel);
  const size_t records = rows().controlRecordCount();
  // An equal pointer later shows that the row's record stayed in place through all the Configs.
  const auto* statesBefore = rows().controlsOf(log.rows[0].id);
  for (int i = 0; i < 10; ++i) {
    for (auto& row : log.rows) {
      row.txMbps = 1.5 + i;
      row.rxMbps = 2 * i;
      row.lossPercent = i;
      row.jitterMs = 0.25 * i;
    }
    apply();
  }
  apply();  // the same Config again
  EXPECT_EQ(rowPaints.paints, 0);
  EXPECT_EQ(panelPaints.paints, 0);
  EXPECT_EQ(rows().controlRecordCount(), records);
  EXPECT_EQ(rows().controlsOf(log.rows[0].id), statesBefore);

  log.rows[1].status = app::ArdvexConnectionStatus::subscribed;
  apply();
  EXPECT_GT(rowPaints.paints, 0);
  EXPECT_EQ(rowPaints.painted.boundingRect(), QRect(0, 24, rows().width(), 24));

  // A new selection repaints the row it left and the row it reached.
  rowPaints.painted = QRegion();
  // This first move only sets the stage: the region is emptied again before the selection goes
  // from row 2 to row 0, so just that step is measured.
  selected = log.rows[2].id;
  apply();
  selected = log.rows[0].id;
  rowPaints.painted = QRegion();
  apply();
  // Regions are compared rather than bounding boxes, since a box around rows 0 and 2 would take in
  // row 1 as well.
  EXPECT_EQ(rowPaints.painted, QRegion(0, 0, rows().width(), 24) + QRegion(0, 48, rows().width(), 24));
}

TEST_F(TransmitPanelTest, RemovedRowsDropTheirRecordsOthersKeepThem) {
  apply();
  const auto* kept = rows().controlsOf(log.rows[2].id);
  // Held by value, because the row it comes from is erased next; index 1 is then the former row 2.
  const app::Uuid gone = log.rows[1].id;
  log.rows.erase(log.rows.begin() + 1);
  apply();
  EXPECT_EQ(rows().controlsOf(gone), nullptr);
  EXPECT_EQ(rows().controlsOf(log.rows[1].id), kept);
  EXPECT_EQ(rows().controlRecordCount(), 2u);
}

// Under the lock a press on a control neither changes it nor selects its row. Only the click in
// row 1's name column (y 36) and the Down key report; Down asks for row 0 because the Config still
// has no selection.
TEST_F(TransmitPanelTest, LockedControlsIgnorePressesRowsStillSelect) {
  apply();
  auto c = config();
  c.isLocked = true;
  panel->setConfig(c);
  testing::settle();
  QTest::mouseClick(&rows(), Qt::LeftButton, {}, centreOf(0, TransmitConnectionsRowsView::transmitToggle));
  QTest::mouseClick(&rows(), Qt::LeftButton, {}, centreOf(0, TransmitConnectionsRowsView::modePopup));
  EXPECT_FALSE(rows().chooser().menu().isVisible());
  QTest::mouseClick(&rows(), Qt::LeftButton, {}, QPoint(60, 24 + 12));
  QTest::keyClick(&rows(), Qt::Key_Down);
  EXPECT_EQ(log.calls, (std::vector<std::string>{"select 1", "select 0"}));
  EXPECT_TRUE(rows().controlsOf(log.rows[0].id)->at(0).isOn);
}

TEST_F(TransmitPanelTest, ChoicesOpenWhenTheLockArrivesCloseAndChangeNothing) {
  selected = log.rows[0].id;
  apply();
  QTest::mouseClick(&rows(), Qt::LeftButton, {}, centreOf(0, TransmitConnectionsRowsView::modePopup));
  QMenu& menu = rows().chooser().menu();
  EXPECT_TRUE(menu.isVisible());
  auto c = config();
  c.isLocked = true;
  // No events are run before the next check, so setConfig itself has to close the menu.
  panel->setConfig(c);
  EXPECT_FALSE(menu.isVisible());
  // The closed menu's actions still exist and can fire late; this one, PCM 16, must not reach the
  // owner.
  menu.actions().at(2)->trigger();
  EXPECT_TRUE(log.calls.empty());
  EXPECT_EQ(faceTitle(0, TransmitConnectionsRowsView::modePopup), QStringLiteral("Audio"));
}

TEST_F(TransmitPanelTest, ArrowKeysAndClicksAskForASelection) {
  apply();
  rows().setFocus();
  QTest::keyClick(&rows(), Qt::Key_Down);  // nothing selected: the first
  // The first request went unanswered, so Up also starts from no selection and asks for row 2.
  QTest::keyClick(&rows(), Qt::Key_Up);    // nothing selected: the last
  selected = log.rows[2].id;
  apply();
  QTest::keyClick(&rows(), Qt::Key_Down);  // at the end: the same again
  QTest::keyClick(&rows(), Qt::Key_Up);
  // Below the last row: nothing.
  QTest::mouseClick(&rows(), Qt::LeftButton, {}, QPoint(60, 3 * 24 + 5));
  EXPECT_EQ(log.calls, (std::vector<std::string>{"select 0", "select 2", "select 2", "select 1"}));
  EXPECT_GT(hoverClears, 0);

  log.rows.clear();
  apply();
  log.calls.clear();
  // selected still names a row that is gone; with no rows left, a key has nothing to ask for.
  QTest::keyClick(&rows(), Qt::Key_Down);
  EXPECT_TRUE(log.calls.empty());
}

TEST_F(TransmitPanelTest, ColumnsStayPutInANarrowPanel) {
  panel->resize(200, 300);
  apply();
  // The panel is 200 wide, yet the frames run on to 438. The switch is centred between 166 and
  // 238: 166 + (72 - 31) / 2 = 186.5. Each popup leaves 10 free on both sides of its column, as
  // 358 to 438 does within 348 to 448, and row 1 adds 24 to y.
  EXPECT_EQ(rows().controlFrame(1, 0, rows().width()), QRectF(186.5, 27, 31, 18));
  EXPECT_EQ(rows().controlFrame(1, 1, rows().width()), QRectF(248, 25, 90, 22));
  EXPECT_EQ(rows().controlFrame(1, 2, rows().width()), QRectF(358, 25, 80, 22));
}

// A column owns its left edge: 347.9 still answers for the mode and 348 for the latency. The last
// one has no right bound, so 2000 gets the latency text although the columns end at 448.
TEST(TransmitPanelToolTipTest, ByXAlone) {
  const struct {
    double x;
    const char* starts;
  } cases[] = {
      {5.9, ""},
      {6, "Connection state. Green = connected, amber = connecting or warning, red = disconnected, gray = idle."},
      {19.9, "Connection state."},
      {20, "Name of this"},
      {165.9, "Name of this"},
      {166, "Turn this connection's outgoing"},
      {238, "Encoding mode"},
      {347.9, "Encoding mode"},
      {348, "Outgoing packet latency."},
      {2000, "Outgoing packet latency."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.x);
    const QString tip = TransmitConnectionsRowsView::toolTipAt(c.x);
    EXPECT_EQ(tip.isEmpty(), *c.starts == 0);
    if (*c.starts != 0) {
      EXPECT_TRUE(tip.startsWith(QString::fromUtf8(c.starts))) << tip.toStdString();
    }
  }
}

}  // namespace
}  // namespace ardvex::ui
