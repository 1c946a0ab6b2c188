// The matrix by its events: clicks, paint-drags with their snapping,
// autoscroll on the fake scheduler, hover, what each change repaints, and
// pictures with pixel probes.

#include <climits>
#include <cmath>

#include <QHelpEvent>
#include <QScrollBar>
#include <QToolTip>
#include <gtest/gtest.h>

#include "ArdvexApp/ui/controls/ViewPalette.h"
#include "ArdvexApp/ui/matrix/CrosspointMatrixGeometry.h"
#include "ArdvexApp/ui/matrix/tests/MatrixTestSupport.h"

namespace ardvex::ui {
namespace {

using testing::channelsFromTo;
using testing::MatrixBench;
using testing::PaintSpy;
using Toggles = std::vector<std::pair<int, int>>;

// A colour `over` at `alpha` composed on an opaque `under`, as 8-bit RGB.
QColor blended(const QColor& over, double alpha, const QColor& under) {
  // Ordinary alpha blending on components from 0 to 1, then rounded to 0 to 255: 1.0 at alpha 0.45
  // over 0 gives 114.75 and so 115.
  const auto mix = [&](double a, double b) { return int(std::lround((a * alpha + b * (1 - alpha)) * 255)); };
  return QColor(mix(over.redF(), under.redF()), mix(over.greenF(), under.greenF()), mix(over.blueF(), under.blueF()));
}
// What a translucent palette colour looks like once painted on the view's background; a colour
// with alpha 1 keeps its own RGB.
QColor opaque(const QColor& c) { return blended(c, c.alphaF(), ViewPalette::background()); }

void savePicture(const QImage& image, const QString& name) {
  // Saving an image does not create missing folders, so the folder is made first. A failed save
  // fails the test.
  QDir().mkpath(QStringLiteral(ARDVEX_UI_IMAGES_DIR));
  EXPECT_TRUE(image.save(QStringLiteral(ARDVEX_UI_IMAGES_DIR "/") + name + QStringLiteral(".png")));
}

// Takes image pixels, which match view coordinates only at a device pixel ratio of 1. The
// tolerance of 3 per channel absorbs rounding in the painter's blending, so a probe must sit
// inside a flat area and not on an edge.
void expectPixel(const QImage& image, QPointF at, const QColor& expected, const char* what) {
  SCOPED_TRACE(what);
  const QColor actual = image.pixelColor(at.toPoint());
  EXPECT_NEAR(actual.red(), expected.red(), 3);
  EXPECT_NEAR(actual.green(), expected.green(), 3);
  EXPECT_NEAR(actual.blue(), expected.blue(), 3);
}

class CrosspointMatrixViewTest : public ::testing::Test {
 protected:
  // GoogleTest builds a new fixture for each test, so scroll position, hover, recorded toggles and
  // fake time do not carry over from one test to the next.
  MatrixBench bench;
};

TEST_F(CrosspointMatrixViewTest, PressesToggleOnceByChannelNumberOrNotAtAll) {
  // Asked for without rows and columns because the channel lists are filled in by hand below, in
  // an order that differs from the positions.
  auto fields = bench.fields(testing::Mode::receive, 0, 0);
  fields.rowChannels = {5, 2, 9};
  fields.columnChannels = {3, 7, 8, 1};
  fields.availableColumnCount = 7;
  bench.apply(fields);
  struct Case {
    const char* name;
    QPointF at;
    Qt::KeyboardModifiers modifiers;
    Toggles expected;
  };
  // The order matters: the Control-click is last, so that the pop-over it opens is still there for
  // the check after the loop and cannot get in the way of the other presses.
  const Case cases[] = {
      {"a cell", bench.cellCentre(1, 1), Qt::NoModifier, {{2, 7}}},
      {"the header band", QPointF(30, 10), Qt::NoModifier, {}},
      {"an out-of-range column", bench.cellCentre(0, 2), Qt::NoModifier, {}},
      {"below the rows", QPointF(30, 28 + 24 * 3 + 5), Qt::NoModifier, {}},
      {"Control-click opens the pop-over instead", bench.cellCentre(0, 0), Qt::ControlModifier, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    bench.calls.toggles.clear();
    // Each press is paired with a release, otherwise the next case would begin in the middle of a
    // drag.
    bench.press(c.at, Qt::LeftButton, c.modifiers);
    bench.release(c.at);
    EXPECT_EQ(bench.calls.toggles, c.expected);
  }
  // The pop-over is identified by channels as well: position (0, 0) is cell {5, 3}.
  EXPECT_EQ(bench.view().mixPopoverCell(), (MatrixCellKey{5, 3}));
}

TEST_F(CrosspointMatrixViewTest, DisabledGridTakesNoPressButStillReportsHover) {
  auto fields = bench.fields(testing::Mode::receive, 8, 8);
  fields.isEnabled = false;
  bench.apply(fields);
  // Position (2, 3) is cell {3, 4}, since the bench numbers its channels from 1.
  bench.hover(bench.cellCentre(2, 3));
  EXPECT_EQ(bench.hovered, (MatrixCellKey{3, 4}));
  bench.click(bench.cellCentre(2, 3));
  // The right button and Control with the left one are the two ways to the pop-over, and both have
  // to be refused along with the plain click.
  bench.press(bench.cellCentre(2, 3), Qt::RightButton);
  bench.press(bench.cellCentre(2, 3), Qt::LeftButton, Qt::ControlModifier);
  EXPECT_TRUE(bench.calls.toggles.empty());
  EXPECT_EQ(bench.view().mixPopoverWindow(), nullptr);
}

TEST_F(CrosspointMatrixViewTest, HoverOnlyWhileTheWindowIsActiveAndNeverWithAButtonHeld) {
  bench.apply(bench.fields(testing::Mode::receive, 8, 8));
  // A move with the left button held but no press before it: there is no drag to continue, and the
  // held button keeps it from counting as hover.
  bench.send(QEvent::MouseMove, bench.cellCentre(1, 1), Qt::NoButton, Qt::LeftButton);  // no drag: not hover
  EXPECT_FALSE(bench.hovered);
  bench.hover(bench.cellCentre(1, 1));
  EXPECT_EQ(bench.hovered, (MatrixCellKey{2, 2}));
  // Moving onto the header must clear the cell hovered before, not just leave it as it was.
  bench.hover(QPointF(30, 10));  // the header band
  EXPECT_FALSE(bench.hovered);

  // A second window takes the activation. The assertion after it makes sure of that, because
  // otherwise the hover check would fail for the wrong reason.
  auto other = testing::shownHost(QRect(600, 100, 100, 100));
  ASSERT_FALSE(bench.window->isActiveWindow());
  bench.hover(bench.cellCentre(4, 4));
  EXPECT_FALSE(bench.hovered);
  // The view's own state has to be empty as well, since the crosshair is painted from it and not
  // from what was reported.
  EXPECT_FALSE(bench.view().hoveredCell());
}

TEST_F(CrosspointMatrixViewTest, ReceiveDragsOnlyAddOrOnlyRemoveByTheFirstCell) {
  auto fields = bench.fields(testing::Mode::receive, 8, 8);
  // Being patched goes by the entry, not by its level: {3, 5} has a mix of 0.0 and is still
  // removed by the first drag and skipped by the second.
  fields.receiveMixes = {{{3, 1}, 10.0}, {{3, 3}, 5.0}, {{3, 5}, 0.0}};
  bench.apply(fields);
  struct Case {
    const char* name;
    int startColumn;
    Toggles expected;
  };
  const Case cases[] = {
      {"from a patched cell only removes", 0, {{3, 1}, {3, 3}, {3, 5}}},
      {"from an unpatched cell only adds", 1, {{3, 2}, {3, 4}, {3, 6}, {3, 7}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    bench.calls.toggles.clear();
    // The bench records toggles without applying them, so both cases run against the same patches.
    // The drag passes columns up to 7; from column 2 the adding drag leaves out 3 and 5.
    bench.drag(bench.cellCentre(2, c.startColumn), {bench.cellCentre(2, 3), bench.cellCentre(2, 6)});
    EXPECT_EQ(bench.calls.toggles, c.expected);
  }
}

TEST_F(CrosspointMatrixViewTest, ReceiveDragsSnapToTheDiagonalOrTheRow) {
  bench.apply(bench.fields(testing::Mode::receive, 8, 8));
  const QPointF start = bench.cellCentre(0, 0);
  // Towards the lower right, wobbling up to 40 % of a cell off the line.
  std::vector<QPointF> wobbly;
  for (int k = 1; k <= 5; ++k) {
    // The first point ends up 33 px right and 16 px down, about 26 degrees, which is nearer to the
    // diagonal's 45 than to the row's 0. The snapped path must then stay on the diagonal through
    // every later wobble.
    wobbly.push_back(bench.cellCentre(k, k) + QPointF(k % 2 ? 9 : -9, k % 2 ? -8 : 8));
  }
  bench.drag(start, wobbly);
  EXPECT_EQ(bench.calls.toggles, (Toggles{{1, 1}, {2, 2}, {3, 3}, {4, 4}, {5, 5}, {6, 6}}));

  bench.calls.toggles.clear();
  // Three columns right and one down is about 18 degrees, so the row wins. The pointer is over
  // channel row 4, but the toggles stay in row 3, where the drag began.
  bench.drag(bench.cellCentre(2, 1), {bench.cellCentre(3, 4), bench.cellCentre(3, 6)});  // mostly sideways
  EXPECT_EQ(bench.calls.toggles, (Toggles{{3, 2}, {3, 3}, {3, 4}, {3, 5}, {3, 6}, {3, 7}}));
}

TEST_F(CrosspointMatrixViewTest, TransmitDragsToggleEveryEnteredCellAgainOnReturn) {
  auto fields = bench.fields(testing::Mode::transmit, 8, 8);
  // Output 2 already has a source. A receive drag from an unpatched cell would skip such a cell,
  // while the transmit drag toggles it on the way out and again on the way back.
  fields.transmitSourcesByOutput = {{2, 1}};
  bench.apply(fields);
  // A free sideways drag: there and back.
  bench.drag(bench.cellCentre(0, 0), {bench.cellCentre(0, 1), bench.cellCentre(0, 2), bench.cellCentre(0, 1)});
  EXPECT_EQ(bench.calls.toggles, (Toggles{{1, 1}, {1, 2}, {1, 3}, {1, 2}}));
}

TEST_F(CrosspointMatrixViewTest, JitterInOneCellTogglesItOnceAndOneLongMoveTogglesEachCell) {
  bench.apply(bench.fields(testing::Mode::receive, 16, 16));
  const QPointF centre = bench.cellCentre(2, 2);
  // Every offset is below 12 px, half a cell, so the pointer never leaves the cell and the
  // repeated moves must not toggle it again.
  bench.drag(centre, {centre + QPointF(3, 2), centre - QPointF(5, 4), centre + QPointF(8, -9), centre});
  EXPECT_EQ(bench.calls.toggles, (Toggles{{3, 3}}));

  bench.calls.toggles.clear();
  // A single move event jumps nine columns. The cells between the two points have to be filled in,
  // as a fast pointer skips them.
  bench.drag(bench.cellCentre(5, 0), {bench.cellCentre(5, 9)});
  // Stops the test on a wrong count, so that the indexing below stays within the vector.
  ASSERT_EQ(bench.calls.toggles.size(), 10u);
  for (int k = 0; k < 10; ++k) EXPECT_EQ(bench.calls.toggles[size_t(k)], std::make_pair(6, k + 1));
}

TEST_F(CrosspointMatrixViewTest, HoverStaysOnTheLastPaintedCellAfterTheDragLeavesTheGrid) {
  auto fields = bench.fields(testing::Mode::receive, 4, 4);
  bench.apply(fields);
  bench.press(bench.cellCentre(1, 1));
  fields.receiveMixes = {{{2, 2}, 10.0}};  // the page's answer to the first toggle: the drag goes on
  // A new configuration arrives with the button still down. If applying it reset the drag, a drag
  // would end after its first toggle, because the page answers each toggle this way.
  bench.apply(fields);
  ASSERT_TRUE(bench.view().isDragging());
  bench.dragTo(bench.cellCentre(1, 3));
  // The 4 columns end at x 96, so this point is outside the grid. The hover must neither clear nor
  // move, and what is reported has to agree with the view's own state.
  bench.dragTo(bench.cellCentre(1, 3) + QPointF(200, 0));
  EXPECT_EQ(bench.view().hoveredCell(), (MatrixCellKey{2, 4}));
  EXPECT_EQ(bench.hovered, (MatrixCellKey{2, 4}));
  bench.release(bench.cellCentre(1, 3) + QPointF(200, 0));
}

TEST_F(CrosspointMatrixViewTest, HeldBelowTheViewportItScrollsAndPaintsEachStepToTheBottom) {
  // 128 rows of 24 px and the 28 px header make 3100 px, so there is a range to scroll through.
  bench.apply(bench.fields(testing::Mode::receive, 128, 8));
  QScrollBar* bar = bench.host->verticalScrollBar();
  ASSERT_GT(bar->maximum(), 0);
  bench.press(bench.cellCentre(3, 0));
  // 30 px below the viewport's bottom edge, in the view's terms.
  const QWidget* viewport = bench.host->viewport();
  // Mouse events reach the view in its own coordinates, which move against the viewport with the
  // scroll position, so the point below the edge has to be mapped.
  const QPointF below = bench.view().mapFrom(viewport, QPointF(12, viewport->height() + 30));
  bench.dragTo(below);
  ASSERT_TRUE(bench.view().isAutoscrolling());
  int ticks = 0;
  int lastValue = bar->value();
  // The limit on ticks turns an autoscroll that never ends into a failed check instead of a test
  // that hangs.
  while (bench.view().isAutoscrolling() && ticks < 1000) {
    bench.scheduler.advance(std::chrono::milliseconds(30));
    ++ticks;
    // The last tick may only find the bottom and stop, so the bar has to advance only on ticks
    // after which the scrolling goes on.
    if (bench.view().isAutoscrolling()) {
      EXPECT_GT(bar->value(), lastValue);
      lastValue = bar->value();
    }
  }
  EXPECT_EQ(bar->value(), bar->maximum());
  // A timer left running at the bottom would keep firing although there is nothing more to scroll.
  EXPECT_EQ(bench.scheduler.activeTimers(), 0u);
  // Column 1 from the press down to the last row, each cell once.
  ASSERT_FALSE(bench.calls.toggles.empty());
  EXPECT_EQ(bench.calls.toggles.front(), std::make_pair(4, 1));
  EXPECT_EQ(bench.calls.toggles.back(), std::make_pair(128, 1));
  // Rows 4 to 128 are 125 cells. With the first and last checked above, the count shows that no
  // row was skipped between steps or toggled twice.
  EXPECT_EQ(bench.calls.toggles.size(), 125u);
  bench.release(below);
}

TEST_F(CrosspointMatrixViewTest, DestroyingTheViewWithTheAutoscrollPendingIsClean) {
  bench.apply(bench.fields(testing::Mode::receive, 128, 8));
  bench.press(bench.cellCentre(3, 0));
  const QWidget* viewport = bench.host->viewport();
  bench.dragTo(bench.view().mapFrom(viewport, QPointF(12, viewport->height() + 30)));
  ASSERT_TRUE(bench.view().isAutoscrolling());
  // The button is still held and a scroll step is due, so the view has to cancel its own timer
  // while it is being destroyed.
  delete bench.host;
  // Cleared at once, so that nothing reached through the bench uses the deleted host.
  bench.host = nullptr;
  EXPECT_EQ(bench.scheduler.activeTimers(), 0u);
  bench.scheduler.advance(std::chrono::milliseconds(300));  // nothing fires into a dead view
}

TEST_F(CrosspointMatrixViewTest, PressInTheStickyHeaderDoesNothingButADragPaintsBeneathIt) {
  bench.apply(bench.fields(testing::Mode::receive, 64, 4));
  // The band is now drawn at y 240 to 268 in the view's terms, over row index 9, which spans y 244
  // to 268.
  bench.host->verticalScrollBar()->setValue(24 * 10);
  bench.settle();
  // Row index 10 lies under the sticky band now.
  const QPointF underBand(12, 24 * 10 + 14);
  bench.click(underBand);
  EXPECT_TRUE(bench.calls.toggles.empty());
  // A drag from below up through the band paints the rows beneath it.
  bench.drag(bench.cellCentre(13, 0), {bench.cellCentre(9, 0)});
  // Only the start of a drag minds the band. The drag ends at y 256, beneath the header, and
  // channel row 10 is still toggled.
  EXPECT_EQ(bench.calls.toggles, (Toggles{{14, 1}, {13, 1}, {12, 1}, {11, 1}, {10, 1}}));
}

TEST_F(CrosspointMatrixViewTest, RepaintsOnlyWhatChanged) {
  auto fields = bench.fields(testing::Mode::receive, 8, 8);
  fields.receiveMixes = {{{2, 2}, 10.0}};
  bench.apply(fields);
  // Attached after the first configuration is in place, so the initial full paint is not counted.
  PaintSpy spy(bench.view());

  // Callbacks take no part in comparing configurations, so the new one must be taken over without
  // a repaint.
  fields.onToggle = [](int, int) {};  // callbacks only
  bench.apply(fields);
  EXPECT_EQ(spy.paints, 0);

  fields.receiveMixes = {{{2, 2}, 5.0}, {{7, 4}, 10.0}};  // one level, one new patch
  bench.apply(fields);
  const auto& config = bench.view().config();
  QRegion expected = matrixCellRect(config, {2, 2}).toAlignedRect();
  expected += matrixCellRect(config, {7, 4}).toAlignedRect();
  // No reset is needed before this: the step above painted nothing, so the spy holds just these
  // two cells.
  EXPECT_EQ(spy.painted, expected);

  // Hover: the old and the new crosshair bands, nothing else.
  bench.hover(bench.cellCentre(1, 1));
  spy.reset();
  bench.hover(bench.cellCentre(5, 6));
  bench.settle();
  // The row band runs the full 192 px from the left edge. The column band starts at y 28, because
  // the header does not take part in the crosshair.
  const auto bands = [&](int i, int j) {
    QRegion r = QRect(0, 28 + 24 * i, 24 * 8, 24);
    return r + QRect(24 * j, 28, 24, 24 * 8);
  };
  EXPECT_EQ(spy.painted, bands(1, 1) + bands(5, 6));
}

TEST_F(CrosspointMatrixViewTest, ToolTipsReadTheStickyHeaderWhereItIsDrawn) {
  bench.apply(bench.fields(testing::Mode::transmit, 64, 4));
  bench.host->verticalScrollBar()->setValue(240);
  bench.settle();
  const auto tipAt = [&](QPointF at) {
    // Sent straight to the view, which avoids waiting for the tool tip delay; the global position
    // is where the tip is to appear.
    QHelpEvent help(QEvent::ToolTip, at.toPoint(), bench.view().mapToGlobal(at.toPoint()));
    QApplication::sendEvent(&bench.view(), &help);
    return QToolTip::isVisible() ? QToolTip::text() : QString();
  };
  // y 250 is inside the band at 240 to 268, so the header answers for the row beneath. y 280 is
  // past it, in row index (280 - 28) / 24 = 10, channel 11.
  EXPECT_EQ(tipAt(QPointF(30, 250)), QStringLiteral("Transmit output channel 2."));
  EXPECT_EQ(tipAt(QPointF(30, 280)),
            QStringLiteral("Input ch 11 → Output ch 2. Click to patch · right-click to set volume."));
  // The tip is a window shared by the whole application and would otherwise still be visible to
  // later tests.
  QToolTip::hideText();
}

TEST_F(CrosspointMatrixViewTest, PicturesWithMarkersShadesAndTheStickyHeader) {
  // The larger size has to come last: the scrolled picture after the loop needs a grid taller than
  // the window.
  for (const int size : {8, 128}) {
    SCOPED_TRACE(size);
    auto fields = bench.fields(testing::Mode::receive, size, size);
    fields.availableColumnCount = size - 2;  // the last two columns out of range
    // Patches every third cell of the diagonal. Only cell (1, 1) is at unity, where the marker is
    // fully opaque, so its pixel can be compared with the plain accent colour.
    for (int c = 1; c <= size; c += 3) fields.receiveMixes[{c, c}] = c == 1 ? 10.0 : 10.0 / c;
    fields.otherConnectionMixCells = {{2, 1}, {1, 1}};  // (1, 1) is patched here: no amber
    bench.apply(fields);
    QImage image = bench.view().grab().toImage();
    savePicture(image, QStringLiteral("matrix-%1x%1").arg(size));
    const auto& config = bench.view().config();
    expectPixel(image, matrixCellRect(config, {1, 1}).center(), opaque(ViewPalette::accent()), "accent marker");
    // Row 2 is even: the amber marker over the striped fill.
    expectPixel(image, matrixCellRect(config, {2, 1}).center(),
                blended(ViewPalette::statusAmber(), 0.45, opaque(ViewPalette::alternateRowBackground())),
                "amber marker");
    // Probes 3 px in from the corner, on the fill itself and away from where a marker would be.
    expectPixel(image, matrixCellRect(config, {2, size}).topLeft() + QPointF(3, 3), opaque(ViewPalette::shadeMedium()),
                "out-of-range shade");
    // The last column is beyond the available ones, so its header is dimmed too, not just its
    // cells.
    expectPixel(image, QPointF(24 * (size - 1) + 3, 3), opaque(ViewPalette::deepPanel()), "dim header");
    expectPixel(image, QPointF(3, 3), ViewPalette::headerBand(), "header");
  }
  // Scrolled: the header is drawn at the top of the visible rows.
  bench.host->verticalScrollBar()->setValue(240);
  bench.settle();
  // Grabs the window and not the view, because the sticky header depends on which part of the view
  // is visible.
  QImage scrolled = bench.window->grab().toImage();
  savePicture(scrolled, QStringLiteral("matrix-scrolled"));
  expectPixel(scrolled, QPointF(3, 3), ViewPalette::headerBand(), "sticky header after a scroll");
  // y 40 shows view y 280: row index 10, channel 11, an odd row.
  expectPixel(scrolled, QPointF(3, 40), ViewPalette::background(), "rows below it");
}

TEST_F(CrosspointMatrixViewTest, WithoutRowsOnlyTheBackgroundAndTheHeaderShow) {
  bench.apply(bench.fields(testing::Mode::receive, 0, 4));
  const QImage image = bench.window->grab().toImage();
  expectPixel(image, QPointF(3, 3), ViewPalette::headerBand(), "header");
  expectPixel(image, QPointF(3, 60), ViewPalette::background(), "no rows");
  // y 40 would be the first row if there were one. The click has to find no cell, and neither does
  // the one on the header.
  bench.click(QPointF(12, 40));
  bench.click(QPointF(12, 10));
  EXPECT_TRUE(bench.calls.toggles.empty());
}

TEST_F(CrosspointMatrixViewTest, HostileConfigurationsBuildPaintAndTakeClicks) {
  auto fields = bench.fields(testing::Mode::receive, 0, 0);
  // Channel numbers at the ends of int, so that arithmetic on them such as adding 1, or their use
  // as an index, would overflow or leave its range.
  fields.rowChannels = {0, -1, INT_MAX, INT_MIN};
  fields.columnChannels = {INT_MAX, 0, -1, 500};
  fields.receiveMixes = {{{0, INT_MAX}, 1e308}, {{-1, 0}, -1e308}, {{INT_MAX, -1}, std::nan("")}};
  fields.otherConnectionMixCells = {{INT_MIN, 500}};
  // A negative count must mean that no column is available, and must not be taken for a very large
  // one.
  fields.availableColumnCount = -5;
  bench.apply(fields);
  (void)bench.view().grab();
  bench.click(bench.cellCentre(0, 0));  // every column is out of range
  EXPECT_TRUE(bench.calls.toggles.empty());

  fields.availableColumnCount = INT_MAX;
  bench.apply(fields);
  (void)bench.view().grab();
  bench.click(bench.cellCentre(0, 0));
  bench.click(bench.cellCentre(3, 3));
  // Zero and negative channels are passed on as they are; the available count is only an upper
  // limit, so row INT_MIN still toggles.
  EXPECT_EQ(bench.calls.toggles, (Toggles{{0, INT_MAX}, {INT_MIN, 500}}));
  // Tool tips do not clamp the level as the pop-over's scale does: 20 * log10(1e308 / 10) is 6140
  // dB, where the slider would show 0.0.
  EXPECT_EQ(matrixToolTipText(bench.view().config(), bench.cellCentre(0, 0), 0),
            QStringLiteral("Source ch 0 → Output ch 2147483647 — 6140.0 dB. Right-click to set volume."));

  for (const double size : {0.0, -24.0, 1e308, std::nan("")}) {
    SCOPED_TRACE(size);
    // All three sizes are broken together here, through the real painting and mouse handling.
    // There is no expected result to compare; the loop passes if nothing crashes or hangs.
    fields.cellWidth = size;
    fields.rowHeight = size;
    fields.headerHeight = size;
    bench.apply(fields);
    (void)bench.window->grab();  // what shows: the view itself may be 16M px on a side
    bench.click(QPointF(5, 5));
  }
}

}  // namespace
}  // namespace ardvex::ui
