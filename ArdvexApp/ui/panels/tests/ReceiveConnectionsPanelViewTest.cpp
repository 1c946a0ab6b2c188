/*
 * Tests the receive panel through mouse and tooltip events and checks what it reports, repaints
 * and shows. The fixture plays the owner: tests edit log.rows, selected and the aligned fields,
 * and apply() turns them into a fresh Config and runs the event loop. The callbacks only write to
 * the log and leave those fields alone, so a click stays unanswered until the next apply(). The
 * last test needs no panel, as it asks a static function.
 */
#include "ArdvexApp/ui/panels/ReceiveConnectionsPanelView.h"

#include <QHelpEvent>
#include <QToolTip>
#include <gtest/gtest.h>

#include "ArdvexApp/ui/controls/ArdvexPopupControl.h"
#include "ArdvexApp/ui/controls/ArdvexPopupMenuContainerView.h"
#include "ArdvexApp/ui/panels/tests/PanelsTestSupport.h"

namespace ardvex::ui {
namespace {

using testing::CallLog;

// The host window deletes the panel as its child; the raw pointer is for access only. log.rows is
// both the source of each Config and the table that turns an id into a row number for the log, so
// an id no longer in it would be logged as -1.
class ReceivePanelTest : public ::testing::Test {
 protected:
  void SetUp() override {
    panel = new ReceiveConnectionsPanelView;
    host = testing::hostFor(panel, QRect(10, 10, 420, 300));
    log.rows = testing::rows(3);
  }
  ReceiveConnectionsPanelView::Config config() {
    ReceiveConnectionsPanelView::Config c;
    c.connections = log.rows;
    c.selectedConnectionID = selected;
    c.onSelect = [this](app::Uuid id) { log.add("select", id); };
    c.onReceiveChange = [this](app::Uuid id, bool on) { log.add("receive", id, on ? "on" : "off"); };
    c.onBufferChange = [this](app::Uuid id, double ms) { log.add("buffer", id, QString::number(ms).toStdString()); };
    c.globalReceiveLatencyAdjustmentEnabled = aligned;
    c.globalAlignedBufferMs = alignedMs;
    return c;
  }
  // Settling delivers the paints the Config asked for, so paint counts can be read as soon as this
  // returns.
  void apply() {
    panel->setConfig(config());
    testing::settle();
  }
  ReceiveConnectionsRowsView& rows() { return panel->rows(); }
  // controlsOf gives null for an id the panel does not hold, so apply() must have passed the row
  // on before this is used.
  const ConnectionPanelRowsView::ControlState& state(int row, int control) {
    return rows().controlsOf(log.rows[static_cast<size_t>(row)].id)->at(static_cast<size_t>(control));
  }
  QPoint centreOf(int row, int control) { return rows().controlFrame(row, control, rows().width()).center().toPoint(); }
  // Picks `value` in the scrolling list the press on the buffer face opened.
  void pickBuffer(int row, double value) {
    QTest::mouseClick(&rows(), Qt::LeftButton, {}, centreOf(row, ReceiveConnectionsRowsView::bufferPopup));
    ArdvexPopupMenuContainerView* list = rows().chooser().popupContainer();
    ASSERT_NE(list, nullptr);
    // Calls the list's callback directly instead of finding the value's line among some 3000.
    list->list().onSelect(value);
    testing::settle();
  }

  ReceiveConnectionsPanelView* panel = nullptr;
  std::unique_ptr<QWidget> host;
  CallLog log;
  std::optional<app::Uuid> selected;
  bool aligned = false;
  double alignedMs = 0;
};

TEST_F(ReceivePanelTest, TrafficAndCallbacksAloneRebuildAndPaintNothing) {
  apply();
  // The counters start after the first apply(), so the opening paints are not counted.
  testing::PaintCounter rowPaints(rows());
  testing::PaintCounter panelPaints(*panel);
  const int rebuilds = rows().rebuildCount();
  for (int i = 0; i < 10; ++i) {
    for (auto& row : log.rows) {
      row.txMbps = i;
      row.rxMbps = i + 0.5;
      row.lossPercent = i;
      row.jitterMs = i;
    }
    apply();
  }
  EXPECT_EQ(rows().rebuildCount(), rebuilds);
  EXPECT_EQ(rowPaints.paints, 0);
  EXPECT_EQ(panelPaints.paints, 0);

  // The newest callbacks answer although nothing was rebuilt.
  std::vector<std::string> fresh;
  auto c = config();
  c.onSelect = [&fresh](app::Uuid) { fresh.push_back("fresh select"); };
  panel->setConfig(c);
  QTest::mouseClick(&rows(), Qt::LeftButton, {}, QPoint(40, 12));
  EXPECT_EQ(fresh, std::vector<std::string>{"fresh select"});
  EXPECT_TRUE(log.calls.empty());

  log.rows[2].status = app::ArdvexConnectionStatus::warning;
  apply();
  EXPECT_EQ(rows().rebuildCount(), rebuilds + 1);
  // The painted region has gathered since the counters were made, so a bounding box of row 2 alone
  // (y 48 to 72) also shows that the click above painted nothing.
  EXPECT_GT(rowPaints.paints, 0);
  // Only the changed row repaints.
  EXPECT_EQ(rowPaints.painted.boundingRect(), QRect(0, 48, rows().width(), 24));
  EXPECT_EQ(panelPaints.paints, 0);
}

// The click flips the switch at once, ahead of any answer. The Config that follows equals the one
// before it, so setConfig must not skip it as unchanged, or the switch would stay off; restoring
// it takes no rebuild.
TEST_F(ReceivePanelTest, ARefusedSwitchSnapsBackOnTheNextConfig) {
  selected = log.rows[1].id;
  apply();
  QTest::mouseClick(&rows(), Qt::LeftButton, {}, centreOf(1, ReceiveConnectionsRowsView::receiveToggle));
  EXPECT_FALSE(state(1, ReceiveConnectionsRowsView::receiveToggle).isOn);
  const int rebuilds = rows().rebuildCount();
  apply();  // the owner kept receiving: an equivalent Config
  EXPECT_TRUE(state(1, ReceiveConnectionsRowsView::receiveToggle).isOn);
  EXPECT_EQ(rows().rebuildCount(), rebuilds);
  EXPECT_EQ(log.calls, std::vector<std::string>{"receive 1 off"});
}

TEST_F(ReceivePanelTest, BufferChoices) {
  log.rows[0].receiveAudioBufferMs = 85;
  log.rows[1].receiveBufferAutoEnabled = true;
  selected = log.rows[2].id;
  apply();
  // 3004 is Auto, the 3002 fixed values and the inserted 85. Auto at 0 puts 80 at 6 and 85 at 7,
  // moving 100 on to 8.
  const auto& own = *state(0, ReceiveConnectionsRowsView::bufferPopup).options;
  ASSERT_EQ(own.size(), 3004u);
  EXPECT_EQ(own[6].title, QStringLiteral("80 ms"));
  EXPECT_EQ(own[7].title, QStringLiteral("85 ms"));
  EXPECT_EQ(own[8].title, QStringLiteral("100 ms"));
  EXPECT_EQ(state(0, ReceiveConnectionsRowsView::bufferPopup).title, QStringLiteral("85 ms"));
  EXPECT_EQ(state(1, ReceiveConnectionsRowsView::bufferPopup).title, QStringLiteral("Auto"));

  pickBuffer(0, -1);   // Auto on an unselected row: select, then -1
  pickBuffer(1, -1);   // Auto where Auto shows: nothing
  pickBuffer(2, 120);  // the selected row: only the change
  EXPECT_EQ(log.calls, (std::vector<std::string>{"select 0", "buffer 0 -1", "buffer 2 120"}));
}

TEST_F(ReceivePanelTest, ChoicesOfARowThatGoesCloseWithItAndReportNothing) {
  selected = log.rows[1].id;
  apply();
  QTest::mouseClick(&rows(), Qt::LeftButton, {}, centreOf(0, ReceiveConnectionsRowsView::bufferPopup));
  ArdvexPopupMenuContainerView* list = rows().chooser().popupContainer();
  ASSERT_NE(list, nullptr);
  // Copied now, because the list is closed by the next apply() and cannot be asked for its
  // callback afterwards.
  auto pick = list->list().onSelect;
  log.rows.erase(log.rows.begin());
  apply();
  EXPECT_EQ(rows().chooser().popupWindow(), nullptr);
  pick(200);  // a pick already on its way
  EXPECT_TRUE(log.calls.empty());
}

TEST_F(ReceivePanelTest, AlignedBufferTooltipNamesTheRoundedValue) {
  aligned = true;
  alignedMs = 119.6;
  apply();
  EXPECT_TRUE(state(0, ReceiveConnectionsRowsView::bufferPopup).toolTip.contains(QStringLiteral("(currently 120 ms)")));
  QHelpEvent help(QEvent::ToolTip, centreOf(0, ReceiveConnectionsRowsView::bufferPopup),
                  rows().mapToGlobal(centreOf(0, ReceiveConnectionsRowsView::bufferPopup)));
  QApplication::sendEvent(&rows(), &help);
  EXPECT_TRUE(QToolTip::text().startsWith(QStringLiteral("Global Receive Latency Adjustment is ON")));
  QToolTip::hideText();
}

TEST_F(ReceivePanelTest, ColumnsFollowTheRightEdge) {
  apply();
  ASSERT_EQ(rows().width(), 420);
  // 310 is 420 less 110, and the switch column takes the 64 before it. The switch, 31 wide, is
  // centred there: 246 + (64 - 31) / 2 = 262.5. The popup keeps 10 free on both sides, running
  // from 320 to 410.
  EXPECT_EQ(ReceiveConnectionsRowsView::bufferColumnX(420), 310);
  const auto header = rows().headerColumns(420);
  EXPECT_EQ(header[0].x + header[0].width, 246);
  EXPECT_EQ(header[1].x, 246);
  EXPECT_EQ(header[2].x + header[2].width, 420);
  EXPECT_EQ(rows().controlFrame(0, 0, 420), QRectF(262.5, 3, 31, 18));
  EXPECT_EQ(rows().controlFrame(0, 1, 420), QRectF(320, 1, 90, 22));
  // 150 less 110 would be 40; the column stops at 100 instead.
  EXPECT_EQ(ReceiveConnectionsRowsView::bufferColumnX(150), 100);
}

TEST(ReceivePanelToolTipTest, ByXAndWidthWhateverTheCollapsedState) {
  const struct {
    double x;
    double width;
    const char* starts;
  } cases[] = {
      {5, 420, ""},
      {6, 420, "Connection state. Green = connected, amber = connecting or warning, red = disconnected, gray = idle."},
      {20, 420, "Name of this"},
      {245.9, 420, "Name of this"},
      {246, 420, "Turn this connection's incoming"},
      {310, 420, "Incoming audio buffer length."},
      // Collapsed 148 wide: the expanded geometry still answers.
      {70, 148, "Turn this connection's incoming"},
      {65.9, 148, "Name of this"},
      {120, 148, "Incoming audio buffer length."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.x);
    const QString tip = ReceiveConnectionsRowsView::toolTipAt(c.x, c.width);
    // Any string starts with an empty one, so the case without a tooltip is told apart by isEmpty.
    EXPECT_EQ(tip.isEmpty(), *c.starts == 0);
    if (*c.starts != 0) {
      EXPECT_TRUE(tip.startsWith(QString::fromUtf8(c.starts))) << tip.toStdString();
    }
  }
}

}  // namespace
}  // namespace ardvex::ui
