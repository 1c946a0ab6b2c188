// The scroll host: the page's offset pulled into range and followed both
// ways without echo, the page taking the hover away, and updates held
// during a divider drag.

#include <QScrollBar>
#include <gtest/gtest.h>

#include "ArdvexApp/ui/matrix/tests/MatrixTestSupport.h"

namespace ardvex::ui {
namespace {

using testing::MatrixBench;

// Drives the scroll host through a MatrixBench, which stands in for the page: it keeps the offset
// and hover that the host's bindings read and write, and counts the writes. A test changes those
// members or the Fields, hands the Fields over with apply(), which also runs pending events, and
// then reads the scroll bars, the view's config and the counters. The bindings capture the bench,
// so Fields made by it must not be used after it is gone.
class MatrixScrollViewRendererTest : public ::testing::Test {
 protected:
  MatrixBench bench;
};

TEST_F(MatrixScrollViewRendererTest, ScrollAreaShape) {
  EXPECT_EQ(bench.host->frameShape(), QFrame::NoFrame);
  EXPECT_EQ(bench.host->verticalScrollBarPolicy(), Qt::ScrollBarAlwaysOn);
  EXPECT_EQ(bench.host->horizontalScrollBarPolicy(), Qt::ScrollBarAlwaysOn);
  auto fields = bench.fields(testing::Mode::receive, 3, 5);
  fields.cellWidth = 30;
  bench.apply(fields);
  // Five columns of 30 make 150; the height is the 28 header plus three rows of 24.
  EXPECT_EQ(bench.view().size(), QSize(150, 28 + 72));
}

TEST_F(MatrixScrollViewRendererTest, PageOffsetIsPulledIntoTheScrollableRange) {
  auto tall = bench.fields(testing::Mode::receive, 128, 8);
  // Content height less what the viewport shows: 28 + 24 * 128 = 3100, minus the viewport height.
  const double maximum = 28 + 24 * 128 - bench.host->viewport()->height();
  auto shortGrid = bench.fields(testing::Mode::receive, 4, 8);
  struct Case {
    const char* name;
    // A reference to one of the two locals above, which must outlive the table.
    const MatrixScrollViewRenderer::Fields& fields;
    double offset;
    double expected;
  };
  const Case cases[] = {
      {"within range", tall, 240, 240},
      {"beyond the range", tall, 1e308, maximum},
      {"negative", tall, -50, 0},
      {"not a number", tall, std::nan(""), 0},
      {"a grid shorter than the viewport", shortGrid, 120, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    bench.offset = c.offset;
    bench.apply(c.fields);
    EXPECT_DOUBLE_EQ(bench.offset, c.expected);
    EXPECT_EQ(bench.host->verticalScrollBar()->value(), int(c.expected));
  }
}

TEST_F(MatrixScrollViewRendererTest, OffsetFollowsBothWaysWithoutEcho) {
  auto fields = bench.fields(testing::Mode::receive, 128, 64);
  bench.apply(fields);
  bench.host->verticalScrollBar()->setValue(300);  // the user scrolls
  EXPECT_DOUBLE_EQ(bench.offset, 300);

  // Reset here so that the count covers the host's own writes during apply(), not the user's
  // scroll above.
  bench.offsetWrites = 0;
  bench.offset = 480;  // the labels pane scrolled the page
  bench.host->horizontalScrollBar()->setValue(100);
  bench.apply(fields);
  EXPECT_EQ(bench.host->verticalScrollBar()->value(), 480);
  EXPECT_EQ(bench.offsetWrites, 0);
  EXPECT_EQ(bench.host->horizontalScrollBar()->value(), 100);  // the user's alone

  bench.offset = 480.4;  // within half a pixel: nothing moves either way
  bench.apply(fields);
  EXPECT_EQ(bench.offsetWrites, 0);
}

// Regression: a notch moved the grid 10 px, while a row is 24; the labels
// panel beside it scrolls a row per notch too.
TEST_F(MatrixScrollViewRendererTest, WheelScrollsByPixelsElseARowPerNotch) {
  const auto fields = bench.fields(testing::Mode::receive, 128, 64);
  ASSERT_EQ(fields.rowHeight, 24);
  bench.apply(fields);
  // The cases build on each other: 0 + 24 = 24, then 24 + 37 = 61, where the pixel delta wins over
  // the angle, then 61 - 12 = 49 for half a notch.
  const struct {
    const char* name;
    QPoint pixels;
    QPoint angle;
    int expected;
  } cases[] = {{"one notch down", {}, {0, -120}, 24}, {"touchpad pixels", {0, -37}, {0, -120}, 61},
               {"half a notch up", {}, {0, 60}, 49}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const QPointF at(50, 50);
    QWheelEvent wheel(at, bench.host->viewport()->mapToGlobal(at), c.pixels, c.angle, Qt::NoButton, Qt::NoModifier,
                      Qt::NoScrollPhase, false);
    QApplication::sendEvent(bench.host->viewport(), &wheel);
    EXPECT_EQ(bench.host->verticalScrollBar()->value(), c.expected);
    EXPECT_DOUBLE_EQ(bench.offset, c.expected);
  }
}

TEST_F(MatrixScrollViewRendererTest, PageTakesTheHoverAwayWithoutACallback) {
  auto fields = bench.fields(testing::Mode::receive, 8, 8);
  bench.apply(fields);
  bench.hover(bench.cellCentre(2, 2));
  bench.hover(bench.cellCentre(2, 2) + QPointF(3, 3));  // same cell: the binding is not written again
  ASSERT_EQ(bench.calls.hovers.size(), 1u);
  // Installed after the hovering, so that it sees just the repaint that clearing the highlight
  // causes.
  testing::PaintSpy spy(bench.view());
  // Changes the page's value directly, past the setter that records hovers, so a second entry
  // could come only from the view reporting back.
  bench.hovered.reset();
  bench.apply(fields);
  EXPECT_FALSE(bench.view().hoveredCell());
  EXPECT_EQ(bench.calls.hovers.size(), 1u);
  EXPECT_GT(spy.paints, 0);
}

TEST_F(MatrixScrollViewRendererTest, HeldUpdatesWaitAndTheLatestLands) {
  auto fields = bench.fields(testing::Mode::receive, 8, 8);
  bench.apply(fields);
  bench.host->holdUpdates(true);
  fields.receiveMixes = {{{1, 1}, 10.0}};
  bench.host->applyUpdate(fields);
  fields.receiveMixes = {{{2, 2}, 10.0}};
  bench.host->applyUpdate(fields);
  // Still the config of the first apply(), which had no mixes.
  EXPECT_TRUE(bench.view().config().receiveMixes.empty());
  ASSERT_TRUE(bench.host->pendingMatrixRoot());
  bench.host->holdUpdates(false);
  EXPECT_FALSE(bench.host->pendingMatrixRoot());
  // Read without running events: the release itself applies the held Fields, and the {1, 1} mix
  // was replaced on the way.
  EXPECT_EQ(bench.view().config().receiveMixes, fields.receiveMixes);
}

}  // namespace
}  // namespace ardvex::ui
