/*
 * Drives the labels panel as a page would and checks its fields, edits, scrolling and painting.
 * Each fixture test changes members such as offset, labels or locked, then calls apply(), which
 * builds a whole new record and hands it to the panel. What the panel reports comes back through
 * callbacks into edits, offsets and clearHovers. The panel is 300 px high with a 28 px header, so
 * 272 px remain for rows, or 11 full rows of 24 px and part of a twelfth; many expected numbers
 * follow from this. Two tests call the tooltip and meter functions directly.
 */
#include "ArdvexApp/ui/matrix/ChannelLabelsPanelView.h"

#include <cmath>
#include <limits>
#include <string>

#include <QHelpEvent>
#include <QPainter>
#include <QScreen>
#include <QWindow>
#include <QToolTip>
#include <QWheelEvent>
#include <gtest/gtest.h>

#include "ArdvexApp/ui/controls/ArdvexActivatingTextField.h"
#include "ArdvexApp/ui/controls/ConnectionCellTextFieldContainer.h"
#include "ArdvexApp/ui/controls/ViewPalette.h"
#include "ArdvexApp/ui/matrix/tests/MatrixTestSupport.h"
#include "ArdvexApp/ui/panels/tests/PanelsTestSupport.h"

namespace ardvex::ui {
namespace {

using LabelsKind = ChannelLabelsPanelView::Kind;
using testing::channelsFromTo;

// The panel in a 300 x 300 active window, fed by a page stand-in that keeps
// the names and the offset the panel reports and sends them back.
class ChannelLabelsPanelTest : public ::testing::Test {
 protected:
  // The host window comes before the first record, so every test starts with a panel that already
  // has its size, 128 channels and the fields for the top rows.
  void SetUp() override {
    panel = new ChannelLabelsPanelView;
    host = testing::hostFor(panel, QRect(0, 0, 300, 300));
    channels = channelsFromTo(1, 128);
    apply();
  }
  ChannelLabelsPanelView::Config config() {
    ChannelLabelsPanelView::Config c;
    c.scopeID = scope;
    c.kind = kind;
    c.channels = channels;
    c.labels = labels;
    c.levels = levels;
    c.verticalOffset = offset;
    c.rowHeight = rowHeight;
    c.hoveredRow = hoveredRow;
    c.isLive = true;
    c.availableRowCount = available;
    c.isLocked = locked;
    c.onClearMatrixHover = [this] { ++clearHovers; };
    c.onLabelChange = [this](int channel, const QString& text) {
      // Each edit is logged as "channel:text" before storeLabel sees it. Without a storeLabel the
      // labels stay as they are, so the next apply() sends the old names.
      edits.push_back(std::to_string(channel) + ":" + text.toStdString());
      if (storeLabel) storeLabel(channel, text);
    };
    // Only logged: a test that wants the scroll to happen copies the value into offset and calls
    // apply().
    c.onVerticalOffsetChange = [this](double value) { offsets.push_back(value); };
    return c;
  }
  void apply() {
    panel->setConfig(config());
    testing::settle();
  }
  ConnectionCellTextFieldContainer& field(int channel) {
    ConnectionCellTextFieldContainer* found = panel->fieldForChannel(channel);
    EXPECT_NE(found, nullptr) << "no field for channel " << channel;
    return *found;
  }
  // Returns void because ASSERT_TRUE leaves the enclosing function with a plain return.
  void beginEdit(int channel) {
    QTest::mouseClick(&field(channel).field(), Qt::LeftButton);
    testing::settle();
    ASSERT_TRUE(field(channel).isFocused());
  }
  // Sends the event straight to the panel, so the result does not depend on where the real pointer
  // is. Pixels and angle are separate because the panel treats them differently.
  void sendWheel(QPoint pixels, QPoint angle) {
    QWheelEvent wheel(QPointF(150, 150), panel->mapToGlobal(QPointF(150, 150)), pixels, angle, Qt::NoButton,
                      Qt::NoModifier, Qt::NoScrollPhase, false);
    QApplication::sendEvent(panel, &wheel);
  }

  ChannelLabelsPanelView* panel = nullptr;
  std::unique_ptr<QWidget> host;
  std::optional<QString> scope = QStringLiteral("A");
  LabelsKind kind = LabelsKind::receive;
  std::vector<int> channels;
  std::map<int, QString> labels;
  std::map<int, float> levels;
  double offset = 0;
  double rowHeight = 24;
  std::optional<int> hoveredRow;
  int available = std::numeric_limits<int>::max();
  bool locked = false;
  int clearHovers = 0;
  std::vector<std::string> edits;
  std::vector<double> offsets;
  std::function<void(int, const QString&)> storeLabel;
};

// An offset of 240 hides ten rows of 24 px, so row 11 is at the top and the fields begin two rows
// earlier, at 9. Row heights and offsets that give no usable row must yield an empty list. The
// cases share one panel, so an empty result also shows that the fields of the case before were
// dropped.
TEST_F(ChannelLabelsPanelTest, FieldsExistForTheRowsInViewAndTwoEachSide) {
  const double inf = std::numeric_limits<double>::infinity();
  const double nan = std::numeric_limits<double>::quiet_NaN();
  struct Case {
    const char* name;
    double offset;
    double rowHeight;
    int available;
    std::vector<int> expected;
  };
  const std::vector<Case> cases = {
      {"top", 0, 24, std::numeric_limits<int>::max(), channelsFromTo(1, 15)},
      {"scrolled 240", 240, 24, std::numeric_limits<int>::max(), channelsFromTo(9, 25)},
      {"8 available", 0, 24, 8, channelsFromTo(1, 8)},
      {"scrolled past the last row", 1e6, 24, std::numeric_limits<int>::max(), {}},
      {"row height 0", 0, 0, std::numeric_limits<int>::max(), {}},
      {"negative row height", 0, -24, std::numeric_limits<int>::max(), {}},
      {"NaN row height", 0, nan, std::numeric_limits<int>::max(), {}},
      {"infinite offset", inf, 24, std::numeric_limits<int>::max(), {}},
      {"offset 1e308", 1e308, 24, std::numeric_limits<int>::max(), {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    offset = c.offset;
    rowHeight = c.rowHeight;
    available = c.available;
    apply();
    EXPECT_EQ(panel->fieldChannels(), c.expected);
    EXPECT_EQ(panel->visibleEditableChannels(), c.expected);
    panel->repaint();  // paints whatever the geometry
  }
}

// Rows start under the 28 px header and each owns its top edge: y 28 to just below 52 is channel
// 1, and 52 is channel 2. At offset 240 the y of 28 lies 240 px into the list, 240 / 24 = 10 rows
// down, so channel 11. The y of 28 + 24 * 128 is the first one below the last row.
TEST_F(ChannelLabelsPanelTest, ChannelAtMapsRowsAndNothingElse) {
  struct Case {
    double offset;
    double rowHeight;
    double y;
    std::optional<int> expected;
  };
  const std::vector<Case> cases = {
      {0, 24, 0, std::nullopt},   {0, 24, 27.9, std::nullopt}, {0, 24, 28, 1},   {0, 24, 51.9, 1},
      {0, 24, 52, 2},             {240, 24, 28, 11},           {0, 24, 28 + 24 * 128, std::nullopt},
      {0, 0, 100, std::nullopt},  {0, -5, 100, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << "offset " << c.offset << " row " << c.rowHeight << " y " << c.y);
    offset = c.offset;
    rowHeight = c.rowHeight;
    apply();
    EXPECT_EQ(panel->channelAt(c.y), c.expected);
  }
}

// The columns meet at x 40 and x 132, and each border belongs to the column on its right, hence
// the pairs 39.9 and 40, 131.9 and 132.
TEST(ChannelLabelsPanelToolTip, ColumnsAndPagesHaveTheirTexts) {
  struct Case {
    LabelsKind kind;
    double x;
    const char* text;
  };
  const Case cases[] = {
      {LabelsKind::receive, 39.9, "Channel number on the local receive audio device."},
      {LabelsKind::receive, 40, "Audio level meter for this incoming channel."},
      {LabelsKind::receive, 131.9, "Audio level meter for this incoming channel."},
      {LabelsKind::receive, 132,
       "Editable local name for each incoming channel. Use 'Name from Source' to import names from the remote Ardvex."},
      {LabelsKind::transmit, 39.9, "Channel number on the local capture device."},
      {LabelsKind::transmit, 40, "Audio level meter for this outgoing channel."},
      {LabelsKind::transmit, 132, "Editable local name for each outgoing channel."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.x);
    EXPECT_EQ(channelLabelsPanelToolTip(c.kind, c.x).toStdString(), c.text);
  }
}

TEST(LevelMeterBars, DecibelScaleGreenAmberAndClip) {
  const QRectF row(0, 28, 300, 24);
  struct Case {
    const char* name;
    float level;
    double greenWidth;
    double amberEnd;  // 0: no amber
    bool clip;
  };
  // The levels sit close to the limits. 0.5 is -6.02 dB, just short of amber; 0.994 is about -0.05
  // dB, nearly full but without the clip mark; 0.0005 is about -66 dB, below the scale. Levels
  // above 1 stop at the end of the track, and zero, negative and NaN levels give no bar.
  const Case cases[] = {
      {"full scale", 1.0f, 68 * 0.9, 120, true},
      {"over full scale", 4.0f, 68 * 0.9, 120, true},
      {"-6.02 dB", 0.5f, 68 * (20 * std::log10(0.5) + 60) / 60, 0, false},
      {"-3 dB", 0.7079458f, 68 * 0.9, 52 + 68 * (57.0 / 60), false},
      {"just under the clip mark", 0.994f, 68 * 0.9, 52 + 68 * (20 * std::log10(0.994) + 60) / 60, false},
      {"below -60 dB", 0.0005f, 0, 0, false},
      {"silence", 0.0f, 0, 0, false},
      {"negative", -1.0f, 0, 0, false},
      {"NaN", std::numeric_limits<float>::quiet_NaN(), 0, 0, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const LevelMeterBars bars = levelMeterBars(c.level, row);
    EXPECT_EQ(bars.track, QRectF(52, 36, 68, 8));
    EXPECT_NEAR(bars.green.width(), c.greenWidth, 1e-3);
    if (c.amberEnd > 0) {
      EXPECT_NEAR(bars.amber.left(), 52 + 68 * 0.9, 1e-9);
      EXPECT_NEAR(bars.amber.right(), c.amberEnd, 1e-3);
    } else {
      EXPECT_TRUE(bars.amber.isEmpty());
    }
    EXPECT_EQ(bars.clip, c.clip ? QRectF(117, 36, 3, 8) : QRectF());
  }
}

TEST_F(ChannelLabelsPanelTest, ToolTipEventsAnswerWithTheColumnText) {
  kind = LabelsKind::transmit;
  apply();
  for (QPoint at : {QPoint(20, 5), QPoint(20, 100)}) {  // the header answers as the rows do
    SCOPED_TRACE(at.y());
    QHelpEvent help(QEvent::ToolTip, at, panel->mapToGlobal(at));
    QApplication::sendEvent(panel, &help);
    EXPECT_EQ(QToolTip::text(), QStringLiteral("Channel number on the local capture device."));
  }
  // The tooltip is shared by the whole application, so it is put away before other tests run.
  QToolTip::hideText();
}

// One report per key, each with the whole text so far and not just the new character. The field
// keeps the text although no label is stored here.
TEST_F(ChannelLabelsPanelTest, TypingReportsEachKeystrokeForItsChannel) {
  beginEdit(3);
  QTest::keyClicks(&field(3).field(), "Kick");
  EXPECT_EQ(edits, (std::vector<std::string>{"3:K", "3:Ki", "3:Kic", "3:Kick"}));
  EXPECT_EQ(panel->focusedChannel(), 3);
  EXPECT_GT(clearHovers, 0);
  EXPECT_EQ(field(3).toolTip(), QStringLiteral("Local name for this channel."));
}

// The channels run from 1 in order, so row 8 is channel 8, the last one available.
TEST_F(ChannelLabelsPanelTest, UnavailableChannelsGetNoField) {
  available = 8;
  apply();
  EXPECT_NE(panel->fieldForChannel(8), nullptr);
  EXPECT_EQ(panel->fieldForChannel(9), nullptr);
  // Shrinking the device drops the fields of the channels it lost.
  available = 4;
  apply();
  EXPECT_EQ(panel->fieldChannels(), channelsFromTo(1, 4));
}

// A lock change once reached only fields made afterwards: existing fields
// stayed editable while locked, and disabled after unlocking until a scroll.
TEST_F(ChannelLabelsPanelTest, LockChangeReachesExistingFieldsAtOnce) {
  // Goes both ways with no scroll in between, so the fields being checked are the ones that were
  // already there.
  for (bool lock : {true, false, true}) {
    SCOPED_TRACE(lock);
    locked = lock;
    apply();
    for (int channel : panel->fieldChannels()) EXPECT_EQ(field(channel).isControlEnabled(), !lock) << channel;
  }
  locked = true;
  apply();
  // The keys go directly to the field, so this holds even where the click gave it no focus.
  QTest::mouseClick(&field(2).field(), Qt::LeftButton);
  QTest::keyClicks(&field(2).field(), "x");
  EXPECT_TRUE(edits.empty());
}

// A field went on showing text the state trimmed or dropped once the edit
// ended ("RX 3" on channel 3 stores nothing): it must show what is kept.
TEST_F(ChannelLabelsPanelTest, EndedEditShowsWhatTheStateKept) {
  struct Case {
    const char* typed;
    const char* kept;
  };
  const Case cases[] = {{"RX 3", ""}, {"  Kick  ", "Kick"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.typed);
    labels.clear();
    apply();
    // Stands in for the state: it trims the text, drops the default name, and sends the result
    // back while the edit is still open. Typing "RX 3" stores "R", then "RX", and at the "3"
    // erases the entry, so the field must end up empty. Typing "  Kick  " stores nothing for the
    // leading spaces and ends with "Kick".
    storeLabel = [this](int channel, const QString& text) {
      const QString trimmed = text.trimmed();
      if (trimmed.isEmpty() || trimmed == QStringLiteral("RX %1").arg(channel)) {
        labels.erase(channel);
      } else {
        labels[channel] = trimmed;
      }
      apply();
    };
    beginEdit(3);
    QTest::keyClicks(&field(3).field(), c.typed);
    EXPECT_EQ(field(3).field().text().toStdString(), c.typed);  // an edit keeps what is typed
    QTest::keyClick(&field(3).field(), Qt::Key_Return);
    testing::settle();
    EXPECT_FALSE(field(3).isFocused());
    EXPECT_EQ(field(3).field().text().toStdString(), c.kept);
  }
}

// Channel 3 exists in both connections, so its field could carry "half" over to the other one. The
// new scope must end the edit and show the new connection's name.
TEST_F(ChannelLabelsPanelTest, AnotherConnectionEndsTheEdit) {
  beginEdit(3);
  QTest::keyClicks(&field(3).field(), "half");
  scope = QStringLiteral("B");
  labels = {{3, QStringLiteral("Other")}};
  apply();
  EXPECT_FALSE(field(3).isFocused());
  // The container's own notion of an edit and Qt's keyboard focus are separate, so both are
  // checked.
  EXPECT_FALSE(field(3).field().hasFocus());
  EXPECT_EQ(panel->focusedChannel(), std::nullopt);
  EXPECT_EQ(field(3).field().text(), QStringLiteral("Other"));
}

// With another window active the field has no keyboard focus to lose, yet its edit is still open.
// The change of scope therefore has to end the edit itself instead of waiting for a focus change.
TEST_F(ChannelLabelsPanelTest, AnotherConnectionEndsAnEditLeftOpenInAnotherWindow) {
  beginEdit(3);
  QTest::keyClicks(&field(3).field(), "half");
  QWidget other;
  other.setGeometry(400, 400, 100, 100);
  other.show();
  other.activateWindow();
  ASSERT_TRUE(QTest::qWaitForWindowActive(&other));
  EXPECT_TRUE(field(3).isFocused());  // switching windows is no end of an edit
  scope = QStringLiteral("B");
  labels = {{3, QStringLiteral("Other")}};
  apply();
  EXPECT_FALSE(field(3).isFocused());
  EXPECT_EQ(field(3).field().text(), QStringLiteral("Other"));
  // Qt may give the focus back to the last focused field when a window becomes active again; that
  // must not reopen the ended edit.
  host->activateWindow();
  ASSERT_TRUE(QTest::qWaitForWindowActive(host.get()));
  testing::settle();
  EXPECT_FALSE(field(3).isFocused());
}

TEST_F(ChannelLabelsPanelTest, ArrowsStepTheEditedRow) {
  beginEdit(3);
  QTest::keyClick(&field(3).field(), Qt::Key_Down);
  testing::settle();
  EXPECT_TRUE(field(4).isFocused());
  EXPECT_EQ(panel->focusedChannel(), 4);
  QTest::keyClick(&field(4).field(), Qt::Key_Up);
  // Sent with no settling after the key before it, so two quick steps have to go from 4 to 3 to 2.
  // These rows are fully in view, so no scroll is asked for.
  QTest::keyClick(&field(3).field(), Qt::Key_Up);
  testing::settle();
  EXPECT_TRUE(field(2).isFocused());
  EXPECT_TRUE(offsets.empty());

  // Past the bottom of the view the page is asked to scroll the row in;
  // rows 1...11 fit under the header, 12 is cut at the bottom.
  beginEdit(11);
  QTest::keyClick(&field(11).field(), Qt::Key_Down);
  testing::settle();
  EXPECT_TRUE(field(12).isFocused());
  ASSERT_EQ(offsets.size(), 1u);
  // Row 12 ends 288 px into the list and 272 px are in view, so an offset of 16 just brings its
  // bottom edge in. Its field is partly visible already and takes the focus at once.
  EXPECT_DOUBLE_EQ(offsets[0], 12 * 24 - 272);
  offset = offsets[0];
  apply();
  // A row wholly out of view takes the focus once the new offset shows it.
  QTest::keyClick(&field(12).field(), Qt::Key_Down);
  testing::settle();
  ASSERT_EQ(offsets.size(), 2u);
  // At offset 16 row 13 begins 288 - 16 = 272 px down, exactly at the lower edge, so nothing of it
  // shows yet. Its bottom edge needs 312 - 272 = 40.
  EXPECT_DOUBLE_EQ(offsets[1], 13 * 24 - 272);
  EXPECT_FALSE(field(13).isFocused());
  offset = offsets[1];
  apply();
  EXPECT_TRUE(field(13).isFocused());
  EXPECT_EQ(panel->focusedChannel(), 13);

  // No step onto an unavailable row or past the list's ends.
  available = 13;
  apply();
  QTest::keyClick(&field(13).field(), Qt::Key_Down);
  testing::settle();
  EXPECT_EQ(panel->fieldForChannel(14), nullptr);
  EXPECT_EQ(offsets.size(), 2u);
}

TEST_F(ChannelLabelsPanelTest, WheelAsksForAClampedOffset) {
  struct Case {
    const char* name;
    double from;
    QPoint pixels;
    QPoint angle;
    std::optional<double> reported;
  };
  // The header and 128 rows are 3100 px high, so the largest offset in a 300 px panel is 2800.
  const double last = 28 + 24 * 128 - 300;
  // A notch is 120 units and moves one row of 24 px. Up from offset 5 would give -19 and becomes
  // 0; two notches down from 2796 would give 2844 and become 2800. An angle of 2 units is only 0.4
  // px, too little to report, and at the last row the clamped offset equals the present one, so
  // the page hears nothing.
  const Case cases[] = {
      {"one notch down: a row, as the matrix", 0, {}, {0, -120}, 24},
      {"pixels win over angle", 0, {0, -33}, {0, -120}, 33},
      {"above the top", 5, {}, {0, 120}, 0},
      {"below the last row", last - 4, {}, {0, -240}, last},
      {"already at the last row", last, {}, {0, -120}, std::nullopt},
      {"less than a pixel", 0, {}, {0, -2}, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    offset = c.from;
    apply();
    // Cleared after apply(), so only what the wheel causes is counted.
    offsets.clear();
    clearHovers = 0;
    sendWheel(c.pixels, c.angle);
    if (c.reported) {
      ASSERT_EQ(offsets.size(), 1u);
      EXPECT_DOUBLE_EQ(offsets[0], *c.reported);
      EXPECT_EQ(clearHovers, 1);
    } else {
      EXPECT_TRUE(offsets.empty());
    }
    EXPECT_EQ(panel->config().verticalOffset, c.from);  // the page owns the offset
  }
}

// Level updates come often, so they may repaint just the meter column, x 40 to 132, of rows whose
// level changed. Here that is row 2 at y 52 and row 4, whose level disappeared, at y 100. Row 1
// keeps its level and channel 200 has no row, so neither adds to the region.
TEST_F(ChannelLabelsPanelTest, LevelsAloneRepaintTheChangedMetersOnly) {
  levels = {{1, 0.5f}, {2, 0.5f}, {4, 0.25f}};
  apply();
  testing::PaintCounter paints(*panel);
  levels[2] = 0.7f;    // changed
  levels.erase(4);     // gone
  levels[200] = 1.0f;  // no such row
  apply();
  const QRegion expected = QRegion(QRectF(40, 28 + 24, 92, 24).toAlignedRect()) +
                           QRegion(QRectF(40, 28 + 3 * 24, 92, 24).toAlignedRect());
  EXPECT_EQ(paints.painted, expected);

  // The same data with fresh callbacks paints nothing.
  paints.painted = QRegion();
  paints.paints = 0;
  // config() makes new callback objects each time, so a panel that took those for a change would
  // repaint on every update.
  apply();
  EXPECT_EQ(paints.paints, 0);

  // Anything else repaints the panel.
  hoveredRow = 2;
  apply();
  EXPECT_EQ(paints.painted, QRegion(panel->rect()));
}

// What the window shows of the panel: its backing store, where a scroll
// moves what was painted before.
QImage shownPanel(QWidget& panel) {
  // Reads the window's pixels instead of rendering the panel again; a grab() of the panel would
  // hide mistakes made while moving old pixels.
  QScreen* screen = panel.window()->windowHandle()->screen();
  const QPoint at = panel.mapTo(panel.window(), QPoint());
  return screen->grabWindow(panel.window()->winId(), at.x(), at.y(), panel.width(), panel.height()).toImage();
}

TEST_F(ChannelLabelsPanelTest, ScrolledRowsShowWhatAFreshPaintShows) {
  // Moved by whole rows (or pixels), the window shows what the panel paints
  // anew, while only the header, the rows that came into view and the
  // meters that changed were painted; anything else is painted in full.
  struct Case {
    const char* name;
    double from;
    double to;
    bool partial;
  };
  // Old pixels can be moved only by a whole number of pixels and only while old and new view
  // overlap. Half a pixel fails the first rule. From 0 to 960 is 40 rows, far more than the view
  // holds, so nothing painted before can be reused.
  const Case cases[] = {
      {"one row down", 240, 264, true},  {"one row up", 264, 240, true},     {"three rows down", 240, 312, true},
      {"seven pixels up", 247, 240, true}, {"half a pixel", 240, 240.5, false}, {"more than a view", 0, 960, false},
  };
  // Only every third channel is named, so neighbouring rows look different and a row moved to the
  // wrong place shows up in the comparison.
  for (int c = 1; c <= 128; c += 3) labels[c] = QStringLiteral("Name %1").arg(c);
  for (const Case& test : cases) {
    SCOPED_TRACE(test.name);
    offset = test.from;
    levels = {{12, 0.5f}, {13, 0.9f}};
    hoveredRow = 14;
    apply();
    // Installed after the first apply(), so only the paints caused by the scroll are recorded.
    testing::PaintCounter paints(*panel);
    offset = test.to;
    levels[13] = 0.2f;  // one meter moves as the rows do
    apply();
    // Copied before the grab() below, which paints the panel once more.
    const QRegion painted = paints.painted;
    const QImage shown = shownPanel(*panel);
    // Images in different formats never compare equal, so the fresh one takes the format of the
    // other.
    const QImage fresh = panel->grab().toImage().convertToFormat(shown.format());
    ASSERT_EQ(shown.size(), fresh.size());
    EXPECT_TRUE(shown == fresh);
    // Lies in the name column, clear of the header, the meters and the strips a short scroll
    // uncovers; the largest partial case uncovers 72 px at the bottom, from y 228. It is painted
    // only when the whole panel is.
    const QRect middleOfNames(200, 120, 40, 40);
    EXPECT_EQ(painted.intersects(middleOfNames), !test.partial);
  }
}

TEST_F(ChannelLabelsPanelTest, MatrixHoverWinsOverThePanelsOwn) {
  hoveredRow = 3;
  apply();
  // The y of 80 lies in row 3, which spans 76 to 100, so the panel's own hover and the matrix's
  // meet on the same row.
  QTest::mouseMove(panel, QPoint(60, 28 + 2 * 24 + 4));
  testing::settle();
  EXPECT_EQ(panel->localHoveredRow(), 3);
  EXPECT_GT(clearHovers, 0);
  // The expected colour is blended by the painter on a pixel of its own, so a translucent
  // highlight is rounded as painting rounds it and not by hand.
  QImage expected(1, 1, QImage::Format_ARGB32);
  {
    QPainter painter(&expected);
    painter.fillRect(QRect(0, 0, 1, 1), ViewPalette::background());
    painter.fillRect(QRect(0, 0, 1, 1), ViewPalette::slateTranslucent());
  }
  const QImage shot = panel->grab().toImage();
  // The pixel at y 79 is inside row 3 but above its meter track, which starts at 84, so nothing
  // but the highlight covers the base there.
  EXPECT_EQ(shot.pixelColor(60, 28 + 2 * 24 + 3), expected.pixelColor(0, 0));
  // Leaving clears the panel's hover.
  QTest::mouseMove(host.get(), QPoint(310, 310));
  // The target lies outside the panel's 300 x 300, so the panel gets a leave event.
  testing::settle();
  EXPECT_EQ(panel->localHoveredRow(), std::nullopt);
}

// The colour of `layers` painted one over the other on the panel's base.
QColor composited(std::initializer_list<QColor> layers) {
  QImage pixel(1, 1, QImage::Format_ARGB32);
  QPainter painter(&pixel);
  // A new QImage holds undefined pixels, so the base has to be filled before any translucent layer
  // goes on.
  painter.fillRect(QRect(0, 0, 1, 1), ViewPalette::background());
  for (const QColor& layer : layers) painter.fillRect(QRect(0, 0, 1, 1), layer);
  painter.end();
  return pixel.pixelColor(0, 0);
}

TEST_F(ChannelLabelsPanelTest, MetersFollowLiveAndAvailability) {
  available = 8;
  levels = {{1, 1.0f}, {9, 1.0f}};
  struct Case {
    const char* name;
    bool live;
    int channel;
    QColor expected;
  };
  // The sample at x 80 is inside the track, and green reaches about 113 at full level. Not live,
  // the same level must leave the track empty. Channel 9 has a full level too, but only 8 channels
  // are available, so its row shows the shade and no meter.
  const Case cases[] = {
      {"live", true, 1, composited({ViewPalette::background(), ViewPalette::statusGray(), ViewPalette::statusGreen()})},
      {"not live: empty track", false, 1, composited({ViewPalette::background(), ViewPalette::statusGray()})},
      {"unavailable: no meter", true, 9, composited({ViewPalette::shadeDark()})},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ChannelLabelsPanelView::Config next = config();
    // Changed on a copy of the record, since config() always says live.
    next.isLive = c.live;
    panel->setConfig(next);
    const QImage shot = panel->grab().toImage();
    const int midY = 28 + 24 * (c.channel - 1) + 12;
    EXPECT_EQ(shot.pixelColor(80, midY), c.expected);
  }
}

// Names can hold anything, so markup must appear as typed characters, direction controls must stay
// in the text, and a name of 10,000 characters must be neither cut nor change how painting works.
TEST_F(ChannelLabelsPanelTest, HostileLabelsAndChannelsShowLiterally) {
  const QString markup = QStringLiteral("<b>bold</b> &amp; <img src=x>");
  const QString rtl = QString::fromUtf16(u"\u202Eevil\u202C name");
  const QString longName(10'000, QLatin1Char('W'));
  // Zero, negative and the largest int serve as channel numbers, so no code may take a channel for
  // a row index. The largest one equals the available count and still gets a field.
  channels = {1, 2, 3, 0, -1, std::numeric_limits<int>::max()};
  labels = {{1, markup}, {2, rtl}, {3, longName}, {0, markup}, {-1, rtl}, {std::numeric_limits<int>::max(), markup}};
  // Infinite and huge levels of either sign must also get through the repaint below.
  levels = {{1, 1e30f}, {2, -1e30f}, {3, std::numeric_limits<float>::infinity()}};
  apply();
  EXPECT_EQ(field(1).field().text(), markup);
  EXPECT_EQ(field(2).field().text(), rtl);
  EXPECT_EQ(field(3).field().text(), longName);
  EXPECT_EQ(field(3).field().cursorPosition(), 0);  // the beginning shows, not the tail
  EXPECT_EQ(field(std::numeric_limits<int>::max()).field().text(), markup);
  panel->repaint();
  testing::saveImage(*panel, "channel-labels-hostile");
}

}  // namespace
}  // namespace ardvex::ui
