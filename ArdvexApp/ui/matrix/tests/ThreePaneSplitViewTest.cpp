/*
 * Checks how three panes in a row, connections, labels and matrix, share a width, first through
 * the layout and clamp functions and then through live Receive and Transmit splits. The widget
 * tests hand a Fields value to applyUpdate, some send synthetic mouse events, and the results are
 * compared with the geometry and the widths written back. The Receive fixture closes that loop:
 * its setters change the stored widths that its getters feed into the next update. Its SetUp has
 * already run one update, so those tests begin at 340 and 316, not at the stored defaults.
 */
#include <cmath>
#include <limits>
#include <string>

#include <QMouseEvent>
#include <gtest/gtest.h>

#include "ArdvexApp/ui/controls/FormControlButton.h"
#include "ArdvexApp/ui/matrix/ChannelLabelsCardView.h"
#include "ArdvexApp/ui/matrix/ChannelLabelsPanelView.h"
#include "ArdvexApp/ui/matrix/ReceiveThreePaneSplitView.h"
#include "ArdvexApp/ui/matrix/TransmitThreePaneSplitView.h"
#include "ArdvexApp/ui/panels/tests/PanelsTestSupport.h"

namespace ardvex::ui {
namespace {

TEST(LayoutThreePanes, ScalesThenKeepsEachPaneAtItsFloor) {
  // The order is gap, connections, labels, matrix, and S counts the gap twice: 340 + 7 + 316 + 7 +
  // 160 = 830. Below that width the minimums shrink by width / S.
  const ThreePaneMinimums expanded{7, 340, 316, 160};  // S = 830
  struct Case {
    const char* name;
    double width;
    double labels;
    double connections;
    double labelsOut;
    double matrixX;
    double matrixWidth;
  };
  // At 1200 the labels can take at most 1200 - 340 - 14 - 160 = 686, so a request for 900 is cut
  // to that. At 415 the scale is 0.5, giving 170 and 158, but the gaps stay at 7, so the matrix
  // gets 415 - 342 = 73 and not 80. At 300 scaling alone would give about 123 and 114, so the
  // lower floors 166 and 144 take over; the matrix then starts at 324, past the right edge, with
  // width 0 and not a negative one.
  const Case cases[] = {
      {"wide: labels raised to their floor", 1200, 220, 340, 316, 670, 530},
      {"wide: labels cut so the matrix keeps 160", 1200, 900, 340, 686, 1040, 160},
      {"wide: a width that fits is kept", 1200, 400.5, 340, 400.5, 754.5, 445.5},
      {"half scale: labels floor before the matrix's", 415, 220, 170, 158, 342, 73},
      {"narrower than the floors: overflow right", 300, 220, 166, 144, 324, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::optional<ThreePaneLayout> layout = layoutThreePanes(c.width, 500, expanded, c.labels);
    ASSERT_TRUE(layout);
    EXPECT_EQ(layout->connectionsWidth, c.connections);
    EXPECT_EQ(layout->labelsWidth, c.labelsOut);
    EXPECT_EQ(layout->connections, QRectF(0, 0, c.connections, 500));
    EXPECT_EQ(layout->labels, QRectF(c.connections + 7, 0, c.labelsOut, 500));
    EXPECT_EQ(layout->matrix, QRectF(c.matrixX, 0, c.matrixWidth, 500));
  }
  // NaN compares false with every number, so a plain "w <= 0" test would let it through. An
  // unusable width or height gives an empty optional instead of a layout.
  const double nan = std::numeric_limits<double>::quiet_NaN();
  for (auto [w, h] : {std::pair{0.0, 500.0}, {800.0, 0.0}, {-1.0, 500.0}, {nan, 500.0}, {800.0, nan}}) {
    SCOPED_TRACE(::testing::Message() << w << " x " << h);
    EXPECT_FALSE(layoutThreePanes(w, h, expanded, 220));
  }
}

TEST(ClampPaneWidth, StoredWidthsStayWithinTenThousand) {
  const double inf = std::numeric_limits<double>::infinity();
  // Infinity ends at 0 like NaN, not at the upper bound, while the huge but finite 1e308 ends at
  // 10,000.
  const std::pair<double, double> cases[] = {{220, 220},    {-5, 0},   {1e308, 10'000},
                                             {inf, 0},      {-inf, 0}, {std::numeric_limits<double>::quiet_NaN(), 0}};
  for (auto [in, out] : cases) {
    SCOPED_TRACE(in);
    EXPECT_EQ(clampPaneWidth(in), out);
  }
}

// A Receive split 1200 x 500 in an active window, fed by a page stand-in
// that keeps the two stored widths and logs what the split writes back.
class ReceiveSplitTest : public ::testing::Test {
 protected:
  // The rows must exist before the update, because fields() reads rows[0]. Clearing the log drops
  // the writes of the first layout, so a test sees just its own, but the stored widths keep what
  // that layout reported.
  void SetUp() override {
    split = new ReceiveThreePaneSplitView;
    host = testing::hostFor(split, QRect(0, 0, 1200, 500));
    matrix = new QWidget;
    split->setMatrixPane(matrix);
    rows = testing::rows(2);
    update();
    writes.clear();
  }
  ReceiveThreePaneSplitView::Fields fields() {
    ReceiveThreePaneSplitView::Fields f;
    f.connectionsWidth.get = [this] { return storedConnections; };
    f.connectionsWidth.set = [this](const double& w) {
      storedConnections = w;
      writes.push_back("connections " + std::to_string(static_cast<int>(std::lround(w))));
    };
    f.labelsWidth.get = [this] { return storedLabels; };
    f.labelsWidth.set = [this](const double& w) {
      storedLabels = w;
      writes.push_back("labels " + std::to_string(static_cast<int>(std::lround(w))));
    };
    f.totalWidth = 1200;
    f.gap = 7;
    f.minConnectionsWidth = minConnections;
    f.minLabelsWidth = 316;
    f.minMatrixWidth = 160;
    f.connections = rows;
    f.selectedConnectionID = rows[0].id;
    f.connectionsCollapsed = collapsed;
    f.channels = {1, 2, 3};
    f.labels = {{1, QStringLiteral("Kick")}};
    f.advertisedLabels = {{1, QStringLiteral("Peer kick")}};
    f.isLocked = locked;
    // The generation is copied when the closure is built, so the number that lands in
    // appliedMatrix tells which update's closure ran, even if matrixGeneration has changed since.
    f.matrix = [this, generation = matrixGeneration] { appliedMatrix = generation; };
    return f;
  }
  void update() {
    split->applyUpdate(fields());
    testing::settle();
  }
  void mouse(QEvent::Type type, double x, Qt::MouseButtons buttons) {
    const QPointF at(x, 250);
    // A Qt move event names no button of its own; the held one travels in the buttons argument.
    QMouseEvent event(type, at, split->mapToGlobal(at), type == QEvent::MouseMove ? Qt::NoButton : Qt::LeftButton,
                      buttons, Qt::NoModifier);
    QApplication::sendEvent(split, &event);
  }
  double dividerX() const { return split->labelsDividerRect().center().x(); }
  // The start is read once, because the divider moves during the drag and both moves are measured
  // from the press point. Two moves let the log show reports made along the way: 100 to the right
  // of 316 gives 366, then 416.
  void dragDivider(double by) {
    const double start = dividerX();
    mouse(QEvent::MouseButtonPress, start, Qt::LeftButton);
    mouse(QEvent::MouseMove, start + by / 2, Qt::LeftButton);
    mouse(QEvent::MouseMove, start + by, Qt::LeftButton);
    mouse(QEvent::MouseButtonRelease, start + by, Qt::NoButton);
  }

  ReceiveThreePaneSplitView* split = nullptr;
  QWidget* matrix = nullptr;
  std::unique_ptr<QWidget> host;
  std::vector<app::ArdvexConnection> rows;
  double storedConnections = 420;
  // Lies below the 316 floor, so the first layout has to raise it and write the result back.
  double storedLabels = 220;
  double minConnections = 340;
  bool collapsed = false;
  bool locked = false;
  int matrixGeneration = 1;
  int appliedMatrix = 0;
  std::vector<std::string> writes;
};

TEST_F(ReceiveSplitTest, FirstUpdateLaysOutAndReportsTheWidthsInUse) {
  // The connections pane takes its scaled minimum whatever was stored.
  EXPECT_EQ(storedConnections, 340);
  EXPECT_EQ(storedLabels, 316);
  EXPECT_EQ(split->connectionsPanel().geometry(), QRect(0, 0, 340, 500));
  EXPECT_EQ(split->labelsCard().geometry(), QRect(347, 0, 316, 500));
  EXPECT_EQ(matrix->geometry(), QRect(670, 0, 530, 500));
  EXPECT_EQ(matrix->parentWidget(), split);
  // The divider is the gap to the right of the labels: it starts at 340 + 7 + 316 = 663 and ends
  // where the matrix begins, at 670.
  EXPECT_EQ(split->labelsDividerRect(), QRectF(663, 0, 7, 500));
  EXPECT_EQ(appliedMatrix, 1);
}

TEST_F(ReceiveSplitTest, DraggingTheDividerStopsAtBothFloorsAndReports) {
  struct Case {
    const char* name;
    double by;
    double labels;
    std::vector<std::string> writes;
  };
  // The cases share one split, and each starts where the last one ended: 316 to 416, back to 316,
  // then to 686. An overshooting drag logs one write, because its first half already hits the
  // limit (416 - 200 is under 316) and the second move repeats the same width.
  const std::vector<Case> cases = {
      {"right by 100", 100, 416, {"labels 366", "labels 416"}},
      {"far left: the labels floor", -400, 316, {"labels 316"}},
      {"far right: the matrix floor", 2000, 686, {"labels 686"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    writes.clear();
    dragDivider(c.by);
    EXPECT_EQ(split->currentLabelsWidth(), c.labels);
    EXPECT_EQ(writes, c.writes);  // the mouse-up's repeats are within 0.5 px: no writes
    EXPECT_EQ(split->labelsCard().width(), static_cast<int>(c.labels));
    EXPECT_FALSE(split->activeDivider());
  }
}

TEST_F(ReceiveSplitTest, ReleaseReportsBothWidthsTwice) {
  std::vector<std::pair<char, long>> reports;
  ReceiveThreePaneSplitView::Fields f = fields();
  f.connectionsWidth.get = [] { return -100.0; };  // every report is written
  f.connectionsWidth.set = [&](const double& w) { reports.emplace_back('c', std::lround(w)); };
  f.labelsWidth.get = [] { return -100.0; };
  f.labelsWidth.set = [&](const double& w) { reports.emplace_back('l', std::lround(w)); };
  split->applyUpdate(f);
  reports.clear();
  const double start = dividerX();
  mouse(QEvent::MouseButtonPress, start, Qt::LeftButton);
  mouse(QEvent::MouseMove, start + 30, Qt::LeftButton);
  using Reports = std::vector<std::pair<char, long>>;
  EXPECT_EQ(reports, (Reports{{'l', 346}}));
  mouse(QEvent::MouseButtonRelease, start + 30, Qt::NoButton);
  // With both getters stuck at -100 the half-pixel filter hides nothing, so the release shows its
  // whole sequence: connections then labels, twice. With the fixture's own getters these repeats
  // leave no trace, since the stored widths already match.
  EXPECT_EQ(reports, (Reports{{'l', 346}, {'c', 340}, {'l', 346}, {'c', 340}, {'l', 346}}));
}

TEST_F(ReceiveSplitTest, PressOutsideTheDividerStartsNoDrag) {
  for (double x : {343.0, 100.0, 900.0}) {  // the connections gap, the panel, the matrix
    SCOPED_TRACE(x);
    mouse(QEvent::MouseButtonPress, x, Qt::LeftButton);
    EXPECT_FALSE(split->activeDivider());
    // The button is still held here, so this also shows that a drag cannot begin late, after a
    // press elsewhere.
    mouse(QEvent::MouseMove, x + 50, Qt::LeftButton);
    mouse(QEvent::MouseButtonRelease, x + 50, Qt::NoButton);
    EXPECT_EQ(split->currentLabelsWidth(), 316);
  }
}

TEST_F(ReceiveSplitTest, UpdatesDuringADragKeepTheWidthsAndParkTheMatrix) {
  const double start = dividerX();
  mouse(QEvent::MouseButtonPress, start, Qt::LeftButton);
  mouse(QEvent::MouseMove, start + 40, Qt::LeftButton);
  // A stored width that changes in mid-drag must not pull the divider from under the pointer: 316
  // + 40 = 356 stays in use, and the release writes it over the 500.
  storedLabels = 500;
  for (int generation : {2, 3}) {
    matrixGeneration = generation;
    update();
  }
  EXPECT_EQ(split->currentLabelsWidth(), 356);
  EXPECT_EQ(appliedMatrix, 1);
  EXPECT_TRUE(split->hasPendingMatrixRoot());
  mouse(QEvent::MouseButtonRelease, start + 40, Qt::NoButton);
  // Two closures arrived during the drag, and after the release the newest one is in effect.
  EXPECT_EQ(appliedMatrix, 3);
  EXPECT_FALSE(split->hasPendingMatrixRoot());
  EXPECT_EQ(storedLabels, 356);
}

TEST_F(ReceiveSplitTest, StoredWidthsMoveTheDividerBeyondHalfAPixel) {
  dragDivider(84);  // labels 400
  struct Case {
    double stored;
    double labels;
  };
  // The stored value is compared with the width in use, not with the previous stored value: 400.3
  // to 399.7 is a step of 0.6, yet both are within 0.5 of 400 and change nothing. 1e308 is clamped
  // first and then cut to the matrix limit.
  for (const Case& c : {Case{400.3, 400}, Case{399.7, 400}, Case{400.6, 400.6}, Case{1e308, 686}}) {
    SCOPED_TRACE(c.stored);
    storedLabels = c.stored;
    update();
    EXPECT_DOUBLE_EQ(split->currentLabelsWidth(), c.labels);
  }
}

TEST_F(ReceiveSplitTest, RepeatedUpdatesRequestNoLayoutAndPaintNothing) {
  // Each update reads the stored width once; a layout reads it again to
  // report, so extra reads show a layout.
  int reads = 0;
  ReceiveThreePaneSplitView::Fields f = fields();
  f.connectionsWidth.get = [&] {
    ++reads;
    return storedConnections;
  };
  f.labelsWidth.get = [] { return 400.6; };  // a fractional divider position
  split->applyUpdate(f);
  testing::settle();
  // The first update may lay out and paint, so counting starts after it has settled.
  reads = 0;
  testing::PaintCounter splitPaints(*split);
  testing::PaintCounter cardPaints(split->labelsCard());
  testing::PaintCounter panelPaints(split->labelsCard().labelsPanel());
  for (int i = 0; i < 3; ++i) split->applyUpdate(f);
  testing::settle();
  EXPECT_EQ(reads, 3);
  EXPECT_EQ(splitPaints.paints, 0);
  EXPECT_EQ(cardPaints.paints, 0);
  EXPECT_EQ(panelPaints.paints, 0);
  // Shows that the counter can detect a layout: the update reads once and the layout's report once
  // more, so 3 becomes 5. Nothing settles in between, so the layout has to run inside applyUpdate.
  f.minMatrixWidth = 161;
  split->applyUpdate(f);
  EXPECT_EQ(reads, 5);
}

TEST_F(ReceiveSplitTest, CollapseReachesThePanelAndTheStoredWidth) {
  collapsed = true;
  // The narrower width comes in as a new minimum beside the flag. The labels card moves to 166 + 7
  // = 173 but keeps its width, so the log holds the connections write alone.
  minConnections = 166;
  update();
  EXPECT_TRUE(split->connectionsPanel().config().isCollapsed);
  EXPECT_EQ(split->connectionsPanel().width(), 166);
  EXPECT_EQ(writes, (std::vector<std::string>{"connections 166"}));
  EXPECT_EQ(split->labelsCard().x(), 173);
}

TEST_F(ReceiveSplitTest, DividerMovesWhileLocked) {
  locked = true;
  update();
  EXPECT_TRUE(split->labelsCard().labelsPanel().config().isLocked);
  dragDivider(50);
  EXPECT_EQ(split->currentLabelsWidth(), 366);
}

TEST_F(ReceiveSplitTest, HostileStoredWidthsAreClampedBeforeLayout) {
  auto fresh = std::make_unique<ReceiveThreePaneSplitView>();
  fresh->resize(1200, 500);
  for (double stored : {1e308, -1e308, std::numeric_limits<double>::quiet_NaN()}) {
    SCOPED_TRACE(stored);
    storedConnections = stored;
    storedLabels = stored;
    fresh->applyUpdate(fields());
    // This split has no host window, so the layout is run by hand.
    fresh->layoutPanes();
    EXPECT_GE(fresh->currentLabelsWidth(), 316);
    EXPECT_LE(fresh->currentLabelsWidth(), 686);
    EXPECT_EQ(fresh->currentConnectionsWidth(), 340);
  }
}

TEST_F(ReceiveSplitTest, ReceivePassesTheLabelsAndShowsTheImport) {
  const ChannelLabelsPanelView::Config& labels = split->labelsCard().labelsPanel().config();
  // The labels are scoped to the selected connection, whose id is passed on as text.
  EXPECT_EQ(labels.scopeID, QString::fromStdString(rows[0].id.uuidString()));
  EXPECT_EQ(labels.kind, ChannelLabelsPanelView::Kind::receive);
  EXPECT_EQ(labels.channels, (std::vector<int>{1, 2, 3}));
  EXPECT_EQ(labels.advertisedLabels.at(1), QStringLiteral("Peer kick"));
  EXPECT_EQ(split->labelsCard().title(), QStringLiteral("Channels"));
  EXPECT_TRUE(split->labelsCard().isImportButtonShown());
  EXPECT_EQ(split->connectionsPanel().config().connections.size(), 2u);
  testing::saveImage(*split, "receive-three-pane-split");
}

TEST(TransmitSplit, HidesTheImportAndAdvertisesNothing) {
  auto* split = new TransmitThreePaneSplitView;
  std::unique_ptr<QWidget> host = testing::hostFor(split, QRect(0, 0, 1200, 500));
  double storedLabels = 0;
  TransmitThreePaneSplitView::Fields f;
  f.connectionsWidth.get = [] { return 420.0; };
  f.labelsWidth.get = [&] { return storedLabels; };
  f.labelsWidth.set = [&](const double& w) { storedLabels = w; };
  f.channels = {1, 2};
  f.labels = {{2, QStringLiteral("Snare")}};
  // The flag reaches the panel but does not narrow the pane by itself: with the default minimums
  // the width stays at 360.
  f.connectionsCollapsed = true;
  split->applyUpdate(f);
  testing::settle();
  const ChannelLabelsPanelView::Config& labels = split->labelsCard().labelsPanel().config();
  EXPECT_EQ(labels.kind, ChannelLabelsPanelView::Kind::transmit);
  EXPECT_EQ(labels.scopeID, std::nullopt);
  EXPECT_TRUE(labels.advertisedLabels.empty());
  EXPECT_FALSE(split->labelsCard().isImportButtonShown());
  EXPECT_TRUE(split->labelsCard().importButton().isHidden());
  EXPECT_TRUE(split->connectionsPanel().config().isCollapsed);
  // Transmit minimums 360 / 260 / 420: the labels floor is 260.
  EXPECT_EQ(split->currentConnectionsWidth(), 360);
  // The stored 0 was raised to the floor and written back through the setter.
  EXPECT_EQ(storedLabels, 260);
}

}  // namespace
}  // namespace ardvex::ui
