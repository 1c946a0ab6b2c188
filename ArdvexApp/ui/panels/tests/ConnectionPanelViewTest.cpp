/*
 * Drives the whole transmit and receive panels, header bands and scrolled rows together, and
 * checks their geometry, tooltips, hover callback and painted colours. Except in the height test,
 * a panel gets its Config through setConfig and is placed in a shown host window, which then owns
 * it, before events are sent or a picture is taken. The numbers rest on two sizes: 70 pixels of
 * bands above the scroll area and 24 pixels per row.
 */
#include "ArdvexApp/ui/panels/ConnectionPanelView.h"

#include <QHelpEvent>
#include <QScrollArea>
#include <QToolTip>
#include <gtest/gtest.h>

#include "ArdvexApp/ui/controls/ViewPalette.h"
#include "ArdvexApp/ui/panels/ReceiveConnectionsPanelView.h"
#include "ArdvexApp/ui/panels/TransmitConnectionsPanelView.h"
#include "ArdvexApp/ui/panels/tests/PanelsTestSupport.h"

namespace ardvex::ui {
namespace {

TransmitConnectionsPanelView::Config transmitConfig(int count) {
  TransmitConnectionsPanelView::Config c;
  c.connections = testing::rows(count);
  return c;
}

TEST(ConnectionPanelViewTest, ScrollerAndRowsHeightByRowCount) {
  const struct {
    int height;
    int count;
    bool scroller;
    int scrollHeight;
    int rowsHeight;
  } cases[] = {
      {300, 0, false, 230, 230},  // no rows: still as high as the visible area
      {80, 0, false, 10, 24},     // and at least one row
      {142, 3, false, 72, 72},    // exactly fits
      {142, 4, true, 72, 96},     // one more shows the scroller
      {50, 2, true, 0, 48},       // lower than the bands
  };
  // The scroll area gets the height less 70, but not below 0, so 50 gives 0. The rows take the
  // largest of that, count times 24, and 24. The scroller goes by the count: four rows need 96
  // against 72 visible and turn it on, while no rows in 10 pixels leave it off although the rows
  // view is 24 high.
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.height) + " high, " + std::to_string(c.count) + " rows");
    TransmitConnectionsPanelView panel;
    panel.resize(460, c.height);
    panel.setConfig(transmitConfig(c.count));
    // The panel is never shown in this test, so the layout is run directly before its geometry is
    // read.
    panel.layoutPanel();
    EXPECT_EQ(panel.scrollArea().verticalScrollBarPolicy() == Qt::ScrollBarAlwaysOn, c.scroller);
    EXPECT_EQ(panel.scrollArea().geometry(), QRect(0, 70, 460, c.scrollHeight));
    EXPECT_EQ(panel.rows().height(), c.rowsHeight);
    EXPECT_GE(panel.rows().width(), 460);
  }
}

TEST(ConnectionPanelViewTest, HeaderAreaAnswersTheColumnTooltipsAndPointerClearsMatrixHover) {
  auto* panel = new ReceiveConnectionsPanelView;
  int clears = 0;
  ReceiveConnectionsPanelView::Config c;
  c.connections = testing::rows(2);
  c.onClearMatrixHover = [&clears] { ++clears; };
  panel->setConfig(c);
  auto host = testing::hostFor(panel, QRect(10, 10, 420, 200));
  const struct {
    QPoint at;
    const char* starts;
  } cases[] = {
      {{320, 55}, "Incoming audio buffer length."},
      {{250, 55}, "Turn this connection's incoming"},
      {{320, 20}, ""},  // the title band has none
  };
  // Both answering points lie at y 55, within the 70 pixels of bands; in a panel 420 wide the
  // buffer column starts at 310 and the switch column at 246.
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.starts);
    QToolTip::hideText();
    QHelpEvent help(QEvent::ToolTip, tc.at, panel->mapToGlobal(tc.at));
    QApplication::sendEvent(panel, &help);
    if (*tc.starts == 0) {
      // A Qt event starts out accepted, so a false here shows that the request was turned down.
      EXPECT_FALSE(help.isAccepted());
    } else {
      EXPECT_TRUE(QToolTip::text().startsWith(QString::fromUtf8(tc.starts)));
    }
  }
  QToolTip::hideText();
  // Showing the window may already have cleared the hover, so only the growth from here counts;
  // how many of the two moves report is left open.
  const int before = clears;
  QTest::mouseMove(panel, QPoint(100, 20));
  QTest::mouseMove(panel, QPoint(120, 25));
  EXPECT_GT(clears, before);
}

// Reads the colour at a point of the panel's picture.
QColor pixel(const QImage& image, QPointF at) { return image.pixelColor(at.toPoint()); }

TEST(ConnectionPanelViewTest, PixelProbesDotsWashAndStripes) {
  auto* panel = new TransmitConnectionsPanelView;
  auto c = transmitConfig(5);
  const app::ArdvexConnectionStatus statuses[] = {
      app::ArdvexConnectionStatus::unknown, app::ArdvexConnectionStatus::validating,
      app::ArdvexConnectionStatus::subscribed, app::ArdvexConnectionStatus::warning,
      app::ArdvexConnectionStatus::disconnected};
  for (size_t i = 0; i < 5; ++i) {
    c.connections[i].status = statuses[i];
    c.connections[i].enabled = i % 2 == 0;  // the dot ignores enabled
  }
  c.selectedConnectionID = c.connections[2].id;
  panel->setConfig(c);
  auto host = testing::hostFor(panel, QRect(10, 10, 460, 70 + 8 * 24));
  // The probes below use widget coordinates as image pixels, which match at a device pixel ratio
  // of 1.
  const QImage image = panel->grab().toImage();
  const QColor expected[] = {ViewPalette::mutedText(), ViewPalette::statusAmber(), ViewPalette::statusGreen(),
                             ViewPalette::statusAmber(), QColor::fromRgbF(0.867f, 0.361f, 0.361f)};
  for (int i = 0; i < 5; ++i) {
    SCOPED_TRACE(i);
    const QColor dot = pixel(image, QPointF(13, 70 + 24 * i + 12));
    // 0.01 allows about two and a half steps of 255 per channel.
    EXPECT_NEAR(dot.redF(), expected[i].redF(), 0.01);
    EXPECT_NEAR(dot.greenF(), expected[i].greenF(), 0.01);
    EXPECT_NEAR(dot.blueF(), expected[i].blueF(), 0.01);
  }
  // Stripes continue below the last row; the selected row is washed.
  const QColor even = pixel(image, QPointF(160, 70 + 24 * 6 + 12));
  // x 160 lies left of the switch column at 166. Row 7's centre is at 250, inside the panel's
  // height of 262, and only five rows exist, so this samples the empty area.
  const QColor odd = pixel(image, QPointF(160, 70 + 24 * 7 + 12));
  const QColor selectedEven = pixel(image, QPointF(160, 70 + 24 * 2 + 12));
  const QColor plainEven = pixel(image, QPointF(160, 70 + 24 * 0 + 12));
  EXPECT_EQ(even.rgb(), ViewPalette::background().rgb());
  EXPECT_EQ(plainEven.rgb(), even.rgb());
  EXPECT_NE(odd.rgb(), even.rgb());
  EXPECT_NE(selectedEven.rgb(), plainEven.rgb());
  EXPECT_GT(selectedEven.blue(), plainEven.blue());  // the accent is blue
}

// Saves pictures for looking at; their content is not compared. The rows cover a blank name and
// host, a name too long for its column, switches that are off, Auto and 1500 ms buffers, and the
// float mode.
TEST(ConnectionPanelViewTest, PicturesOfBothPanels) {
  std::vector<app::ArdvexConnection> rows = testing::rows(6);
  rows[0].status = app::ArdvexConnectionStatus::subscribed;
  rows[1].status = app::ArdvexConnectionStatus::validating;
  rows[1].transmitEnabled = rows[1].receiveEnabled = false;
  rows[2].name = "";
  rows[2].host = "";
  rows[3].name = "A remote name far too long for the name column to hold";
  rows[3].status = app::ArdvexConnectionStatus::disconnected;
  rows[3].transmitMode = app::TransmitStreamMode::pcmFloat32;
  rows[4].receiveBufferAutoEnabled = true;
  rows[4].transmitMode = app::TransmitStreamMode::voice;
  rows[4].transmitLatencyMs = 20;
  rows[5].status = app::ArdvexConnectionStatus::warning;
  rows[5].receiveAudioBufferMs = 1500;
  for (bool collapsed : {false, true}) {
    const int width = collapsed ? 148 : 460;
    {
      auto* panel = new TransmitConnectionsPanelView;
      TransmitConnectionsPanelView::Config c;
      c.connections = rows;
      c.selectedConnectionID = rows[0].id;
      c.isCollapsed = collapsed;
      panel->setConfig(c);
      auto host = testing::hostFor(panel, QRect(0, 0, width, 300));
      testing::saveImage(*panel, collapsed ? "transmit-panel-collapsed" : "transmit-panel-expanded");
    }
    {
      auto* panel = new ReceiveConnectionsPanelView;
      ReceiveConnectionsPanelView::Config c;
      c.connections = rows;
      c.selectedConnectionID = rows[0].id;
      c.isCollapsed = collapsed;
      panel->setConfig(c);
      auto host = testing::hostFor(panel, QRect(0, 0, collapsed ? 148 : 420, 300));
      testing::saveImage(*panel, collapsed ? "receive-panel-collapsed" : "receive-panel-expanded");
    }
  }
  // Only the last picture written is looked for.
  EXPECT_TRUE(QFile::exists(QStringLiteral(ARDVEX_UI_IMAGES_DIR "/receive-panel-collapsed.png")));
}

}  // namespace
}  // namespace ardvex::ui
